// Moving disk contents into the pipeline: one item per extent, holding one
// data block, or a hole when the extent is all zeros.
#include <cstdlib>
#include <cstring>

#include "interfaces/ExtentNameConverter.h"
#include "readers/AllZero.h"
#include "readers/DataReaderVSExtent.h"
#include "readers/InstanceTypes.h"
#include "readers/ItemNames.h"

// Returns 0 only when GetNextBlock reports the end of the disk. A stop signal, a read error or a
// failed send leaves the loop with done still false and gives -1, even if earlier extents were
// already sent.
int DataReaderVSExtent::SendEntireDiskExtents(std::string const& vmGuid, std::string const& name, bool skipUnchanged,
                                              unsigned long long startExtent, DataReaderVSExtent_Disk& disk) {
  unsigned long long number = startExtent;
  bool done = false;
  unsigned long long sent = 0;
  KYlog(m_pLogDef, 1, "Sending disk/volume [%s]", name.c_str());

  // The position is set for every transfer: a single extent read before
  // on the same handle must not shorten a whole-disk request.
  CArchiveVirtualDiskFile::Context_t& context = disk.context;
  context.nExtent = 0;
  // The context is set one below the wanted extent, so a start of 5 stores 4. Zero is kept out of
  // the subtraction, which would wrap to the largest unsigned value; starts 0 and 1 both leave 0
  // here.
  if (startExtent != 0) {
    KYlog(m_pLogDef, 1, "Starting to read disk from extent [%llu]", startExtent);
    context.nExtent = startExtent - 1;
  }
  CArchiveVirtualDiskFile* handle = disk.handle.get();
  unsigned long long expected = handle->GetAllocatedExtentCount();

  CAutoMemory<char> buffer;
  std::vector<bool> bits;
  for (;;) {
    if (IsStopSignaled()) {
      KYlog(m_pLogDef, 1, "Received job interruption flag...");
      m_nAFileRefCount = 1;
      break;
    }
    m_diskReadSpeed.Start();
    CZuError error = handle->GetNextBlock(buffer, number, bits, context);
    m_diskReadSpeed.Stop(buffer.size());
    if (error.IsError()) {
      if (CArchiveVirtualDiskFile::IsErrorEOF(error)) {
        done = true;
      } else {
        KYlog(m_pLogDef, 1, "virtual disk read error detected [%s]!!!", error.c_str());
      }
      break;
    }
    // With skipUnchanged, an empty block gets no item and is not counted in sent. Without the flag
    // it still goes on to SendDiskExtent.
    if (skipUnchanged && buffer.size() == 0) continue;

    std::string extentName;
    ExtentNameConverter().GetFilePath(number, extentName);

    m_pipelineWriteSpeed.Start();
    int status = SendDiskExtent(vmGuid, name, extentName, buffer);
    m_pipelineWriteSpeed.Stop(buffer.size());
    if (status != 0) break;
    ++sent;
  }

  KYlog(m_pLogDef, 1, "Number of extents sent = [%llu]", sent);
  // A mismatch is only logged and does not change the result: a later start or skipped blocks
  // lower sent. An expected count of 0 is not compared.
  if (expected != 0 && expected != sent) {
    KYlog(m_pLogDef, 1, "Expected to send = [%llu] extents", expected);
  }
  if (!done) {
    KYlog(m_pLogDef, 1, "Failure sending disk/volume [%s]", name.c_str());
    return -1;
  }
  KYlog(m_pLogDef, 1, "Done sending disk/volume [%s]", name.c_str());
  return 0;
}

int DataReaderVSExtent::SendSpecificDiskExtent(std::string const& vmGuid, std::string const& name,
                                               std::string const& extentName, DataReaderVSExtent_Disk& disk) {
  unsigned long long number = 0;
  std::string::size_type marker = extentName.find("Extent");
  if (marker != std::string::npos) {
    // The digits after the first "Extent" give the number, so a name ending in Extent12 reads
    // block 12. A name without that word is left to the converter, and the request fails if it
    // cannot decode it.
    number = static_cast<unsigned long long>(std::atoll(extentName.c_str() + marker + std::strlen("Extent")));
  } else if (!ExtentNameConverter().GetExtentNumberFromFileName(extentName, number)) {
    KYlog(m_pLogDef, 1, "Cannot decode the extent number from the header [%s]", extentName.c_str());
    return -1;
  }

  CAutoMemory<char> buffer;
  std::vector<bool> bits;
  CArchiveVirtualDiskFile::Context_t& context = disk.context;
  CZuError error = disk.handle->ReadBlock(buffer, number, bits, context);
  if (error.IsError()) {
    KYlog(m_pLogDef, 1, "Virtual disk read error detected for extent [%s] Block [%llu], error=%s", extentName.c_str(),
          number, error.c_str());
    return -1;
  }
  // For this instance type, data read while the context stands at another extent is not passed on.
  // The buffer is zeroed at its full size, so SendDiskExtent sends a hole of the same length.
  if (context.nExtent != number && static_cast<int>(getVSInstanceType()) == instancetypes::kInstancePerJobFolder) {
    std::memset(buffer.data(), 0, buffer.size());
  }
  return SendDiskExtent(vmGuid, name, extentName, buffer);
}

// Both transfers end here, and the order is fixed: header, one body, end marker. The header
// announces the buffer's size, so the hole or data after it covers that same number of bytes. A
// refused name or header returns before any end marker is sent.
int DataReaderVSExtent::SendDiskExtent(std::string const& vmGuid, std::string const& name,
                                       std::string const& extentName, CAutoMemory<char>& buffer) {
  std::string itemName;
  if (!itemnames::Format(m_pLogDef, &itemName, {vmGuid, name, extentName})) return -1;

  int status =
      m_pArchive->sendFileHeader(itemName, buffer.size(), 0, false, false, false, 0, 0, 0, 0, false, true, false);
  if (m_pArchive->isError(status)) {
    KYlog(m_pLogDef, 1, "Failed to extent header [%s], retCode [%d]", itemName.c_str(), status);
    return -1;
  }

  // An extent that never reached the pipeline must not count as sent: a
  // failed data or hole send closes the item as failed and fails the extent.
  if (allzero::IsAllZero(buffer.data(), buffer.size())) {
    status = m_pArchive->sendHole(static_cast<unsigned long>(buffer.size()));
  } else {
    status = m_pArchive->allocateAndSendDataBuffer(buffer.data(), static_cast<unsigned long>(buffer.size()));
  }
  if (m_pArchive->isError(status)) {
    KYlog(m_pLogDef, 1, "Failed to send extent data [%s], retCode [%d]", itemName.c_str(), status);
    m_pArchive->sendEOF(false, 0);
    return -1;
  }

  // The extent counts as sent only once its end marker is accepted; an error here makes
  // SendEntireDiskExtents stop, although the data was already sent.
  status = m_pArchive->sendEOF(true, 0);
  if (m_pArchive->isError(status)) {
    KYlog(m_pLogDef, 1, "Failed to extent EOF [%s], retCode [%d]", itemName.c_str(), status);
    return -1;
  }
  return 0;
}
