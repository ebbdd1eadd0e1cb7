// What the extent reader writes around the extents: the VM header, the
// configuration files, each disk's information and first block, and each
// disk's container item.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/util/ScopedFd.h"
#include "readers/DataReaderVSExtent.h"
#include "readers/ItemNames.h"

namespace {

// Upper limit on one buffer request, not a fixed piece size. With full grants and full reads a
// 70000-byte file goes out as 32768, 32768 and 4464 bytes; a smaller grant or a short read only
// adds rounds to the loop.
const unsigned long kConfigBufferSize = 32768;

using platform::ScopedFd;  // closes the config file on every way out of SendConfigFile

}  // namespace

// The file-collection reader calls the same requeststeps function, so a change there alters the VM
// header of both readers.
int DataReaderVSExtent::SendVMHeader(std::string& vmGuid) {
  return requeststeps::SendVMHeader(m_pLogDef, m_pArchive, vmGuid);
}

// Sends the disk information, then one item made of header, data and end marker, and returns 0
// only once the end marker is accepted. The disk information leaves before the file is opened, so
// a file that can't be opened has already been announced when -1 comes back.
int DataReaderVSExtent::SendConfigFile(std::string& vmGuid, std::string& name, std::string& volumeName,
                                       ProductType_t productType, DiskType_t diskType, unsigned long long size,
                                       std::string& path) {
  if (vmGuid.empty() || path.empty() || name.empty()) {
    KYlog(m_pLogDef, 1, "Some of the input is missing. No backing up file");
    return -1;
  }
  // The last two arguments are extent size and extent count, as in SendDiskHeader: a configuration
  // file has no extents, so it passes 0 and 1. The size here is still the mount information's
  // figure; the item header below carries the measured one.
  int status = m_pArchive->sendDiskInfo(vmGuid, name, volumeName, VS_DISKINFO_CONFIG_FILE,
                                        static_cast<unsigned long>(productType), static_cast<unsigned long>(diskType),
                                        size, 0, 1);
  if (m_pArchive->isError(status)) {
    KYlog(m_pLogDef, 1, "Failed to send Disk Info for [%s]", name.c_str());
    return -1;
  }
  KYlog(m_pLogDef, 3, "Sending file [%s]", path.c_str());

  // The service checked the file when it listed it; opened without
  // following a link and without blocking, and taken only as a regular
  // file, so nothing swapped in since can pull other data in or hang.
  ScopedFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (file.get() < 0) {
    KYlog(m_pLogDef, 1, "Failed to open the file [%s]. GetLastError() [%d]", path.c_str(), errno);
    return -1;
  }
  struct stat st;
  // Asks the open descriptor, not the path, so the type and size belong to the very file that is
  // read afterwards, even if the path is replaced meanwhile.
  if (fstat(file.get(), &st) != 0) {
    KYlog(m_pLogDef, 1,
          "Failed to get file's size for [%s], Windows Error Code [%u]. Backing up this file is not possible",
          path.c_str(), static_cast<unsigned>(errno));
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    KYlog(m_pLogDef, 1, "File [%s] is not a regular file; it is not sent", path.c_str());
    return -1;
  }

  // The header promises the bytes that follow, so it carries the size the
  // file has now, which is what is sent; the mount information's figure
  // may be older.
  unsigned long long fileSize = static_cast<unsigned long long>(st.st_size);
  if (fileSize != size) {
    KYlog(m_pLogDef, 2, "File [%s] holds [%llu] bytes, the mount information said [%llu]; sending [%llu]", path.c_str(),
          fileSize, size, fileSize);
  }
  std::string itemName;
  // Built before the header goes out, so a name that can't be formatted fails while there is no
  // open item to close.
  if (!itemnames::Format(m_pLogDef, &itemName, {vmGuid, name})) return -1;
  status = m_pArchive->sendFileHeader(itemName, fileSize, 0, false, false, false, 0, 0, 0, 0, false, true, false);
  if (m_pArchive->isError(status)) {
    KYlog(m_pLogDef, 1, "Failed to send VM Header for [%s]", itemName.c_str());
    return -1;
  }
  KYlog(m_pLogDef, 1, "File Header [%s]", itemName.c_str());

  // Once the header is accepted the item is open, and SendConfigFileData leaves closing it to this
  // caller. The false marks it incomplete; the status of that call is not looked at because the
  // request fails either way.
  if (SendConfigFileData(file.get(), path, fileSize) != 0) {
    m_pArchive->sendEOF(false, 0);
    return -1;
  }
  // Reached only after exactly fileSize bytes were accepted. For an empty file the data loop never
  // runs, and this end marker directly follows the header.
  status = m_pArchive->sendEOF(true, 0);
  if (m_pArchive->isError(status)) {
    KYlog(m_pLogDef, 1, "Failed to send EOF for [%s]", itemName.c_str());
    return -1;
  }
  return 0;
}

int DataReaderVSExtent::SendConfigFileData(int fd, std::string const& path, unsigned long long size) {
  unsigned long long remaining = size;
  while (remaining != 0) {
    unsigned long granted = 0;
    void* buffer = nullptr;
    // The minimum is taken in 64 bits and narrowed afterwards, so a large remainder can't be
    // truncated first. Capping at the remainder also means that bytes added to a growing file are
    // never read.
    unsigned long wanted = static_cast<unsigned long>(std::min<unsigned long long>(remaining, kConfigBufferSize));
    int status = m_pArchive->allocateBuffer(wanted, &granted, &buffer);
    if (m_pArchive->isError(status) || !buffer) {
      KYlog(m_pLogDef, 1, "Failed to allocate pipeline buffer");
      return -1;
    }
    ssize_t got;
    // A read interrupted by a signal before it delivered anything is repeated into the same buffer
    // instead of failing the file.
    do {
      // The grant may differ from what was asked: a smaller one limits the read to the buffer, and
      // a larger one must not let it run past the size in the header.
      got = ::read(fd, buffer, std::min<unsigned long>(granted, wanted));
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      KYlog(m_pLogDef, 1, "ReadFile() call failed for file [%s]. GetLastError() [%d]", path.c_str(), errno);
      // A granted buffer that won't be written is handed back here, as it is in the end-of-file
      // case below.
      m_pArchive->freeBuffer();
      return -1;
    }
    if (got == 0) {
      // The file shrank while it was read: the header promised more than
      // there is, and the item must not be taken as complete.
      m_pArchive->freeBuffer();
      KYlog(m_pLogDef, 1, "File [%s] ended after [%llu] of [%llu] bytes", path.c_str(), size - remaining, size);
      return -1;
    }
    // Sends what was read, not what was wanted: if 32768 were wanted and 1000 arrived, 1000 are
    // sent and the next round asks for the rest.
    status = m_pArchive->writeDataBuffer(buffer, static_cast<unsigned long>(got));
    if (m_pArchive->isError(status)) {
      KYlog(m_pLogDef, 1, "Failed to send pipeline data buffer for file [%s]", path.c_str());
      return -1;
    }
    remaining -= static_cast<unsigned long long>(got);
  }
  return 0;
}

// Announces one open disk: its information first, then its first block as the volume header. The
// handle must already be open, since it is used without a test.
int DataReaderVSExtent::SendDiskHeader(std::string& vmGuid, std::string& name, std::string& volumeName,
                                       ProductType_t productType, DiskType_t diskType, unsigned long long size,
                                       DataReaderVSExtent_Disk& disk) {
  CAutoMemory<char> firstBlock;
  CArchiveVirtualDiskFile::Context_t& context = disk.context;
  // Has to come before the extent size is used: reading the first block is what fills in
  // nExtentSize in the disk's context.
  CZuError error = disk.handle->GetFirstBlock(firstBlock, kFirstBlockSize, context);
  if (error.IsError()) {
    KYlog(m_pLogDef, 1, "Failed to get virtual disk first block, error %s", error.c_str());
    return -1;
  }
  unsigned long long extentSize = context.nExtentSize;
  unsigned long long extentCount = disk.handle->GetAllocatedExtentCount();
  KYlog(m_pLogDef, 1, "Sending [%s] size [%llu] extentSize [%llu] extentCount [%llu]", name.c_str(), size, extentSize,
        extentCount);
  int status =
      m_pArchive->sendDiskInfo(vmGuid, name, volumeName, VS_DISKINFO_DISK, static_cast<unsigned long>(productType),
                               static_cast<unsigned long>(diskType), size, extentSize, extentCount);
  if (m_pArchive->isError(status)) {
    KYlog(m_pLogDef, 1, "Failed to send Disk Info for [%s]", name.c_str());
    return -1;
  }
  // Passes the block's own length rather than kFirstBlockSize, so the archive is told the size of
  // what the buffer holds.
  status =
      m_pArchive->sendVolHeaderInfo(vmGuid, name, firstBlock.data(), static_cast<unsigned long>(firstBlock.size()));
  if (m_pArchive->isError(status)) {
    KYlog(m_pLogDef, 1, "Failed to vol header info for [%s]", name.c_str());
    return -1;
  }
  return 0;
}

// Sends the disk's container item, which has a header but no data of its own. The extent size
// comes from the disk's context, so the first block must have been read before this is called.
int DataReaderVSExtent::SendDiskMetadata(std::string& vmGuid, std::string& name, std::string& /*volumeName*/,
                                         ProductType_t /*productType*/, DiskType_t /*diskType*/,
                                         unsigned long long size, DataReaderVSExtent_Disk& disk) {
  unsigned long long extentSize = disk.context.nExtentSize;
  std::string itemName;
  if (!itemnames::Format(m_pLogDef, &itemName, {vmGuid, name})) return -1;
  KYlog(m_pLogDef, 1, "Sending File Header Path:[%s]", itemName.c_str());
  int status = m_pArchive->sendFileHeader(itemName, size, 0, true, false, false, 0,
                                          static_cast<unsigned int>(extentSize), 0, 0, false, true, false);
  // The header's status is passed on untested; EndDatalessItem receives it and supplies the result
  // of the whole step.
  return requeststeps::EndDatalessItem(m_pLogDef, m_pArchive, status, "Disk", itemName);
}

// Without an archive there is nobody to notify, and that counts as success. Otherwise the notice
// carries the change id given by the caller, not the one stored with the open disk.
int DataReaderVSExtent::SendDiskCompleted(std::string const& vmGuid, std::string const& name,
                                          std::string const& changeId) {
  if (!m_pArchive) return 0;
  int status = m_pArchive->sendDiskReadCompleted(vmGuid, name, changeId);
  if (m_pArchive->isError(status)) {
    KYlog(m_pLogDef, 1, "Failed to send the disk completed notice for [%s] [%s]", vmGuid.c_str(), name.c_str());
    return -1;
  }
  return 0;
}

// Follows the same rule as SendDiskCompleted: 0 without an archive, -1 when the archive reports an
// error.
int DataReaderVSExtent::SendVMCompleted(std::string const& vmGuid) {
  if (!m_pArchive) return 0;
  int status = m_pArchive->sendVMReadCompleted(vmGuid);
  if (m_pArchive->isError(status)) {
    KYlog(m_pLogDef, 1, "Failed to send the VM completed notice for [%s]", vmGuid.c_str());
    return -1;
  }
  return 0;
}
