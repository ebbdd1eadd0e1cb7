#include "interfaces/CPipelayer.h"

#include <sys/uio.h>

#include <cerrno>
#include <cstdio>

#include "platform/settings/Settings.h"
#include "platform/stream/FdIo.h"
#include "platform/stream/RecordChecksum.h"
#include "platform/stream/RecordCodec.h"
#include "platform/stream/StreamFormat.h"

using vsstream::RecordType;
using vsstream::TypeCode;

namespace {

// Records up to this size are gathered; larger ones go out with writev.
constexpr size_t kGatherRecordBytes = 4096;
// Gathered records are handed over once they reach this much.
constexpr size_t kGatherFlushBytes = 64 * 1024;

}  // namespace

PipelineObserver::~PipelineObserver() = default;
void PipelineObserver::OnDiskInfo(const std::string&, const std::string&, unsigned long long) {}
void PipelineObserver::OnItem(const std::string&, unsigned long long) {}
void PipelineObserver::OnData(unsigned long long) {}
void PipelineObserver::OnHole(unsigned long long) {}

struct CPipelayer::Impl {
  int fd = -1;
  std::string gathered;
  std::string scratch;  // encoded payloads of the records written here

  vsstream::Identity identity;  // as last set
  vsstream::Identity written;   // as last put into the stream
  bool started = false;
  bool closed = false;
  bool itemOpen = false;

  bool failed = false;
  std::string lastError;

  unsigned long long bytesWritten = 0;
  // Fault injection for tests: the N-th data record fails as a device error
  // would (setting "nFailAtDataRecord" of section "Pipeline"; 0 = never).
  long long failAtDataRecord = 0;
  long long dataRecords = 0;
  PipelineTotals totals;
  PipelineObserver* observer = nullptr;

  WriteResult Refuse(WriteResult result, const std::string& text) {
    lastError = text;
    return result;
  }

  void Fail(int err) {
    failed = true;
    lastError = "write to the pipeline failed at stream offset " + std::to_string(bytesWritten) + ": " +
                vsstream::ErrnoText(err);
  }

  bool FlushGathered() {
    if (failed) return false;
    if (gathered.empty()) return true;
    struct iovec iov = {&gathered[0], gathered.size()};
    uint64_t done = 0;
    int err = 0;
    bool ok = vsstream::WriteAllV(fd, &iov, 1, &done, &err);
    bytesWritten += done;
    gathered.clear();
    if (!ok) Fail(err);
    return ok;
  }

  // Frames and writes one record; counts it once it is accepted.
  bool Emit(uint16_t type, const void* body, size_t bodyLength, const void* data, size_t dataLength) {
    if (failed) return false;
    if (type == static_cast<uint16_t>(vsstream::RecordType::kData) && failAtDataRecord > 0 &&
        ++dataRecords == failAtDataRecord) {
      Fail(EIO);
      return false;
    }
    unsigned char header[vsstream::kFrameHeaderSize];
    vsstream::EncodeFrameHeader(type, bodyLength + dataLength, header);
    vsstream::PutLE64(header + 24, vsstream::RecordChecksum(header, body, bodyLength, data, dataLength));
    ++totals.records;

    size_t total = sizeof(header) + bodyLength + dataLength;
    if (total <= kGatherRecordBytes) {
      gathered.append(reinterpret_cast<const char*>(header), sizeof(header));
      if (bodyLength) gathered.append(static_cast<const char*>(body), bodyLength);
      if (dataLength) gathered.append(static_cast<const char*>(data), dataLength);
      return gathered.size() < kGatherFlushBytes || FlushGathered();
    }

    struct iovec iov[4];
    int count = 0;
    if (!gathered.empty()) iov[count++] = {&gathered[0], gathered.size()};
    iov[count++] = {header, sizeof(header)};
    if (bodyLength) iov[count++] = {const_cast<void*>(body), bodyLength};
    if (dataLength) iov[count++] = {const_cast<void*>(data), dataLength};
    uint64_t done = 0;
    int err = 0;
    bool ok = vsstream::WriteAllV(fd, iov, count, &done, &err);
    bytesWritten += done;
    gathered.clear();
    if (!ok) Fail(err);
    return ok;
  }

  // The start record before anything else; later an identity record
  // whenever the identity changed since it was last written.
  bool PutIdentity() {
    if (!started) {
      vsstream::StartInfo start;
      start.versionMajor = vsstream::kVersionMajor;
      start.versionMinor = vsstream::kVersionMinor;
      start.identity = identity;
      vsstream::EncodeStart(start, &scratch);
      started = true;
      written = identity;
      return Emit(TypeCode(RecordType::kStart), scratch.data(), scratch.size(), nullptr, 0);
    }
    if (identity == written) return true;
    vsstream::EncodeIdentity(identity, &scratch);
    written = identity;
    return Emit(TypeCode(RecordType::kIdentity), scratch.data(), scratch.size(), nullptr, 0);
  }

  bool PutImplicitEnd() {
    vsstream::EndOfItem end;
    end.implicit = true;
    vsstream::EncodeEndOfItem(end, &scratch);
    itemOpen = false;
    return Emit(TypeCode(RecordType::kEndOfItem), scratch.data(), scratch.size(), nullptr, 0);
  }
};

CPipelayer::CPipelayer(int fd) : impl_(new Impl) {
  impl_->fd = fd;
  impl_->failAtDataRecord = platform::Settings::GetNumber("Pipeline", "nFailAtDataRecord", 0LL);
}

CPipelayer::~CPipelayer() { impl_->FlushGathered(); }

void CPipelayer::SetArchiveFileId(unsigned int archiveFileId) { impl_->identity.archiveFileId = archiveFileId; }

void CPipelayer::SetArchiveFileId(unsigned int realmId, unsigned int archiveGroupId, unsigned int archiveFileId) {
  impl_->identity.realmId = realmId;
  impl_->identity.archiveGroupId = archiveGroupId;
  impl_->identity.archiveFileId = archiveFileId;
}

void CPipelayer::SetJobId(long long jobId) { impl_->identity.jobId = jobId; }

void CPipelayer::SetJobToken(const char* jobToken) { impl_->identity.jobToken = jobToken ? jobToken : ""; }

CPipelayer::WriteResult CPipelayer::WriteRecord(uint16_t type, const void* body, size_t bodyLength,
                                                const void* data, size_t dataLength) {
  Impl& s = *impl_;
  const char* name = vsstream::TypeName(type);
  if (s.closed) return s.Refuse(kWriteClosed, std::string("the pipeline is closed; ") + name + " record refused");
  if (s.failed) return kWriteFailed;

  bool writerType = vsstream::IsFileLevelType(type) ||
                    (vsstream::IsKnownType(type) && type != TypeCode(RecordType::kStart) &&
                     type != TypeCode(RecordType::kIdentity) && type != TypeCode(RecordType::kEnd));
  if (!writerType) return s.Refuse(kWriteInvalid, std::string("an archive writer cannot send a ") + name + " record");
  if ((bodyLength && !body) || (dataLength && !data)) {
    return s.Refuse(kWriteInvalid, std::string("no memory given for the ") + name + " record's payload");
  }
  if (bodyLength > vsstream::kMaxPayload || dataLength > vsstream::kMaxPayload - bodyLength) {
    return s.Refuse(kWriteInvalid, std::string(name) + " record of " + std::to_string(bodyLength + dataLength) +
                                       " bytes is above the limit of " + std::to_string(vsstream::kMaxPayload));
  }
  if (vsstream::IsItemBodyType(type) && !s.itemOpen) {
    return s.Refuse(kWriteOutOfOrder, std::string(name) + " record outside an item refused");
  }

  // Decode what the counters and the observer need before anything is written,
  // so a malformed payload is refused whole.
  const unsigned char* bytes = static_cast<const unsigned char*>(body);
  uint64_t holeSize = 0;
  std::string itemName;
  uint64_t itemSize = 0;
  vsstream::DiskInfo disk;
  std::string why;
  if (type == TypeCode(RecordType::kHole) && !vsstream::DecodeHole(bytes, bodyLength, false, &holeSize, &why)) {
    return s.Refuse(kWriteInvalid, "malformed hole record: " + why);
  }
  if (vsstream::IsItemHeaderType(type) &&
      !vsstream::DecodeItemNameAndSize(bytes, bodyLength, &itemName, &itemSize)) {
    return s.Refuse(kWriteInvalid, std::string("malformed ") + name + " record");
  }
  if (type == TypeCode(RecordType::kDiskInfo) && !vsstream::DecodeDiskInfo(bytes, bodyLength, false, &disk, &why)) {
    return s.Refuse(kWriteInvalid, "malformed disk info record: " + why);
  }

  if (!s.PutIdentity()) return kWriteFailed;
  // Records of the file-level range define their own item rules.
  bool endsItem = !vsstream::IsItemBodyType(type) && !vsstream::IsFileLevelType(type);
  if (endsItem && s.itemOpen && !s.PutImplicitEnd()) return kWriteFailed;
  if (!s.Emit(type, body, bodyLength, data, dataLength)) return kWriteFailed;

  if (vsstream::IsItemHeaderType(type)) {
    s.itemOpen = true;
    ++s.totals.items;
    if (s.observer) s.observer->OnItem(itemName, itemSize);
  } else if (type == TypeCode(RecordType::kEndOfItem)) {
    s.itemOpen = false;
  } else if (type == TypeCode(RecordType::kData)) {
    s.totals.dataBytes += bodyLength + dataLength;
    if (s.observer) s.observer->OnData(bodyLength + dataLength);
  } else if (type == TypeCode(RecordType::kHole)) {
    s.totals.holeBytes += holeSize;
    if (s.observer) s.observer->OnHole(holeSize);
  } else if (type == TypeCode(RecordType::kDiskInfo)) {
    if (s.observer) s.observer->OnDiskInfo(disk.vm, disk.name, disk.size);
  }
  return kWriteOk;
}

CPipelayer::WriteResult CPipelayer::EndOpenItem() {
  Impl& s = *impl_;
  if (s.closed) return s.Refuse(kWriteClosed, "the pipeline is closed");
  if (s.failed) return kWriteFailed;
  if (!s.itemOpen) return kWriteOk;
  return s.PutImplicitEnd() ? kWriteOk : kWriteFailed;
}

bool CPipelayer::ItemOpen() const { return impl_->itemOpen; }

bool CPipelayer::Flush() { return impl_->FlushGathered(); }

bool CPipelayer::Close(bool jobSucceeded) {
  Impl& s = *impl_;
  if (s.closed) {
    s.lastError = s.failed ? s.lastError : "the pipeline is already closed";
    return false;
  }
  s.closed = true;
  if (s.failed) return false;
  if (!s.PutIdentity()) return false;
  if (s.itemOpen && !s.PutImplicitEnd()) return false;

  vsstream::EndInfo end;
  end.jobSucceeded = jobSucceeded;
  end.records = s.totals.records;
  end.items = s.totals.items;
  end.dataBytes = s.totals.dataBytes;
  end.holeBytes = s.totals.holeBytes;
  vsstream::EncodeEnd(end, &s.scratch);
  return s.Emit(TypeCode(RecordType::kEnd), s.scratch.data(), s.scratch.size(), nullptr, 0) && s.FlushGathered();
}

bool CPipelayer::IsClosed() const { return impl_->closed; }

bool CPipelayer::HasError() const { return impl_->failed; }

std::string CPipelayer::LastError() const { return impl_->lastError; }

unsigned long long CPipelayer::BytesWritten() const { return impl_->bytesWritten; }

PipelineTotals CPipelayer::Totals() const { return impl_->totals; }

void CPipelayer::SetObserver(PipelineObserver* observer) { impl_->observer = observer; }
