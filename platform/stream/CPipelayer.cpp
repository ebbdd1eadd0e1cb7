#include "interfaces/CPipelayer.h"

#include <sys/uio.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/settings/Settings.h"
#include "platform/stream/AsyncWriter.h"
#include "platform/stream/DataCompression.h"
#include "platform/stream/FdIo.h"
#include "platform/stream/RecordChecksum.h"
#include "platform/stream/RecordCodec.h"
#include "platform/stream/RecordCompressor.h"
#include "platform/stream/StreamFormat.h"
#include "platform/util/MemoryBlocks.h"
#include "platform/util/ThreadAnnotations.h"

using vsstream::RecordType;
using vsstream::TypeCode;

namespace {

// Records up to this size are gathered; a larger one leaves at once, with
// what was gathered before it (queued for the writer thread, which it starts).
constexpr size_t kGatherRecordBytes = 4096;
// Gathered records are handed over once they reach this much.
constexpr size_t kGatherFlushBytes = 64 * 1024;
// What the writer thread may hold: a larger record (with the records
// gathered before it) is written on the caller's thread once the queue has
// drained. The thread takes two extents of 1 MiB at a wake-up while the
// caller fills the third buffer.
constexpr size_t kQueueBytes = 8 * 1024 * 1024;
constexpr size_t kQueueBuffers = 3;
// Data records smaller than this are not worth a compression job: they are
// framed plainly on the caller's thread and gathered.
constexpr size_t kMinCompressBytes = 512;
// Compression threads when "nCompressThreads" is 0 (or not set): enough to
// keep up with a disk on an idle machine without taking every core of it.
constexpr unsigned kDefaultCompressThreads = 4;

// "true" or a nonzero number; anything else, or no value, is false.
bool SettingIsTrue(const char* section, const char* name) {
  std::string text = platform::Settings::GetString(section, name, "");
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (text == "true") return true;
  long long number = 0;
  return platform::Settings::GetNumber(section, name, &number) && number != 0;
}

}  // namespace

PipelineObserver::~PipelineObserver() = default;
void PipelineObserver::OnDiskInfo(const std::string&, const std::string&, unsigned long long) {}
void PipelineObserver::OnItem(const std::string&, unsigned long long, bool) {}
void PipelineObserver::OnCollectionItem(const std::string&, unsigned long long, long long) {}
void PipelineObserver::OnItemEnd(bool) {}
void PipelineObserver::OnData(unsigned long long) {}
void PipelineObserver::OnHole(unsigned long long) {}

struct CPipelayer::Impl {
  explicit Impl(int fd) : out(fd, kQueueBytes, kQueueBuffers) {}

  vsstream::AsyncWriter out;  // every byte for the descriptor goes through it
  // Setting "bSyncWrites" of section "Pipeline": no writer thread.
  bool syncWrites = false;
  std::string gathered;
  std::string scratch;  // encoded payloads of the records written here
  // Setting "sCompression": data records are compressed off this thread;
  // everything then reaches `out` through this stage, in order.
  std::unique_ptr<vsstream::RecordCompressor> compressor;

  std::function<DiskCopy(const std::string&, const std::string&)> diskCopyPlanner;
  vsstream::Identity identity;  // as last set
  vsstream::Identity written;   // as last put into the stream
  bool started = false;
  bool closed = false;
  bool itemOpen = false;

  bool failed = false;
  int failedErrno = 0;
  std::string lastError;

  // Fault injection for tests: the N-th data record fails as a device error
  // would (setting "nFailAtDataRecord" of section "Pipeline"; 0 = never).
  long long failAtDataRecord = 0;
  long long dataRecords = 0;
  // Fault injection for tests: records of this kind (a record type's name,
  // e.g. "disk-completed") are refused (setting "sRefuseRecord"; empty = none).
  std::string refuseRecord;
  PipelineTotals totals;
  PipelineObserver* observer = nullptr;
  // The engine and the readers note entries from the caller's thread, the
  // host reads them after the job: a lock of their own keeps them apart
  // from the writing path.
  mutable std::mutex notesLock;
  EntryNotes notes VS_GUARDED_BY(notesLock);

  WriteResult Refuse(WriteResult result, const std::string& text) {
    lastError = text;
    return result;
  }

  void Fail(int err, uint64_t offset) {
    failed = true;
    failedErrno = err;
    lastError =
        "write to the pipeline failed at stream offset " + std::to_string(offset) + ": " + vsstream::ErrnoText(err);
  }

  // Takes over a failure of the writer thread or of the compression stage;
  // true when failed.
  bool PullError() {
    int err = 0;
    uint64_t offset = 0;
    std::string why;
    if (!failed && out.Failed(&err, &offset)) Fail(err, offset);
    if (!failed && compressor && compressor->Failed(&why)) {
      failed = true;
      failedErrno = ENOMEM;
      lastError = "compression of the stream failed: " + why;
    }
    return failed;
  }

  // Reads "sCompression" and "nCompressThreads"; a value that cannot be
  // used fails the endpoint, so no stream is written other than as asked.
  void SetUpCompression() {
    vsstream::CompressionSetting setting;
    std::string why;
    if (!vsstream::ParseCompressionSetting(platform::Settings::GetString("Pipeline", "sCompression", ""), &setting,
                                           &why)) {
      failed = true;
      failedErrno = EINVAL;
      lastError = "setting sCompression of section Pipeline: " + why;
      return;
    }
    if (!setting.on) return;
    long long threads = platform::Settings::GetNumber("Pipeline", "nCompressThreads", 0LL);
    if (threads <= 0) {
      unsigned cores = std::thread::hardware_concurrency();
      threads = cores == 0 ? 1 : cores < kDefaultCompressThreads ? cores : kDefaultCompressThreads;
    }
    if (threads > 64) threads = 64;
    compressor.reset(new vsstream::RecordCompressor(setting.level, syncWrites ? 0 : static_cast<size_t>(threads),
                                                    kQueueBytes,
                                                    [this](struct iovec* pieces, int count) { Write(pieces, count); }));
  }

  // The writer thread takes what fits its queue; a larger piece, or every
  // piece when writes are synchronous, is written on this thread.
  bool Queueable(size_t total) const { return !syncWrites && total <= out.maxBytes(); }

  // Queues `pieces` or writes them at once (Queueable); false when written
  // at once and the write failed.
  bool Write(struct iovec* pieces, int count) {
    size_t total = 0;
    for (int i = 0; i < count; ++i) total += pieces[i].iov_len;
    if (!Queueable(total)) return out.WriteNow(pieces, count);
    out.Queue(pieces, count);
    return true;
  }

  // Hands `pieces` (the gathered records first) to the writer thread, or
  // writes them at once when they are too large to queue or the thread is
  // off. Either way the caller's memory is free on return.
  bool Put(struct iovec* pieces, int count) {
    if (compressor) {
      compressor->QueueFramed(pieces, count);
      gathered.clear();
      return !PullError();
    }
    const bool ok = Write(pieces, count);
    gathered.clear();
    return !PullError() && ok;
  }

  // Everything handed over so far has reached the descriptor (or failed).
  void DrainAll() {
    if (compressor) compressor->Drain();
    out.Drain();
  }

  bool FlushGathered() {
    if (PullError()) return false;
    if (gathered.empty()) return true;
    struct iovec iov = {&gathered[0], gathered.size()};
    // Before the first large record the thread is not worth starting.
    if (!out.Threaded() && !compressor) {
      bool ok = out.WriteNow(&iov, 1);
      gathered.clear();
      PullError();
      return ok;
    }
    return Put(&iov, 1);
  }

  // Everything handed over has reached the descriptor (or failed).
  bool FlushAll() {
    bool ok = FlushGathered();
    DrainAll();
    return !PullError() && ok;
  }

  // Frames and writes one record; counts it once it is accepted.
  bool Emit(uint16_t type, const void* body, size_t bodyLength, const void* data, size_t dataLength) {
    if (PullError()) return false;
    if (type == static_cast<uint16_t>(vsstream::RecordType::kData) && failAtDataRecord > 0 &&
        ++dataRecords == failAtDataRecord) {
      // Decided here, not by the descriptor; the offset is the one a real
      // failure of this record would report.
      if (!FlushGathered()) return false;
      DrainAll();
      if (PullError()) return false;
      Fail(EIO, out.BytesWritten());
      return false;
    }
    if (compressor && type == TypeCode(RecordType::kData) && bodyLength + dataLength >= kMinCompressBytes) {
      ++totals.records;
      if (!FlushGathered()) return false;
      compressor->QueueData(body, bodyLength, data, dataLength);
      return !PullError();
    }
    unsigned char header[vsstream::kFrameHeaderSize];
    vsstream::EncodeFrameHeader(type, bodyLength + dataLength, header);
    vsstream::PutLE64(header + 24, vsstream::RecordChecksum(header, body, bodyLength, data, dataLength));
    ++totals.records;

    size_t total = sizeof(header) + bodyLength + dataLength;
    // Once the thread runs every record is copied anyway, so records of
    // small extents are gathered too and leave in fewer, larger buffers.
    size_t gatherLimit = out.Threaded() ? kGatherFlushBytes : kGatherRecordBytes;
    if (total <= gatherLimit) {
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
    if (dataLength && QueueLent(iov, count, data, dataLength, total)) return !PullError();
    if (dataLength) iov[count++] = {const_cast<void*>(data), dataLength};
    return Put(iov, count);
  }

  // Data a disk read put into a pooled block (a CAutoMemory) is queued from
  // there, uncopied: its buffer takes other memory while the block waits.
  // With compression every record goes through the compression stage, which
  // keeps them in order.
  bool QueueLent(struct iovec* pieces, int count, const void* data, size_t dataLength, size_t total) {
    if (compressor || !Queueable(total)) return false;
    automemory::Hold hold = automemory::HoldRange(data, dataLength);
    if (!hold) return false;
    out.Queue(pieces, count, {const_cast<void*>(data), dataLength}, std::move(hold));
    gathered.clear();
    return true;
  }

  // The start record before anything else; later an identity record
  // whenever the identity changed since it was last written.
  bool PutIdentity() {
    if (!started) {
      vsstream::StartInfo start;
      start.versionMajor = compressor ? vsstream::kCompressedVersionMajor : vsstream::kVersionMajor;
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
    if (observer) observer->OnItemEnd(false);
    return Emit(TypeCode(RecordType::kEndOfItem), scratch.data(), scratch.size(), nullptr, 0);
  }
};

CPipelayer::CPipelayer(int fd) : impl_(new Impl(fd)) {
  impl_->syncWrites = SettingIsTrue("Pipeline", "bSyncWrites");
  impl_->failAtDataRecord = platform::Settings::GetNumber("Pipeline", "nFailAtDataRecord", 0LL);
  impl_->refuseRecord = platform::Settings::GetString("Pipeline", "sRefuseRecord", "");
  impl_->SetUpCompression();
}

CPipelayer::~CPipelayer() { impl_->FlushAll(); }

void CPipelayer::SetArchiveFileId(unsigned int archiveFileId) { impl_->identity.archiveFileId = archiveFileId; }

void CPipelayer::SetArchiveFileId(unsigned int realmId, unsigned int archiveGroupId, unsigned int archiveFileId) {
  impl_->identity.realmId = realmId;
  impl_->identity.archiveGroupId = archiveGroupId;
  impl_->identity.archiveFileId = archiveFileId;
}

void CPipelayer::SetJobId(long long jobId) { impl_->identity.jobId = jobId; }

void CPipelayer::SetJobToken(const char* jobToken) { impl_->identity.jobToken = jobToken ? jobToken : ""; }

CPipelayer::WriteResult CPipelayer::WriteRecord(uint16_t type, const void* body, size_t bodyLength, const void* data,
                                                size_t dataLength) {
  Impl& s = *impl_;
  const char* name = vsstream::TypeName(type);
  if (s.closed) return s.Refuse(kWriteClosed, std::string("the pipeline is closed; ") + name + " record refused");
  if (s.PullError()) return kWriteFailed;

  // Compressed data records are the endpoint's own, like the frame records.
  bool writerType =
      vsstream::IsFileLevelType(type) ||
      (vsstream::IsKnownType(type) && type != TypeCode(RecordType::kStart) && type != TypeCode(RecordType::kIdentity) &&
       type != TypeCode(RecordType::kEnd) && type != TypeCode(RecordType::kCompressedData));
  if (!writerType) return s.Refuse(kWriteInvalid, std::string("an archive writer cannot send a ") + name + " record");
  if (!s.refuseRecord.empty() && s.refuseRecord == name) {
    return s.Refuse(kWriteInvalid, std::string(name) + " record refused by sRefuseRecord");
  }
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
  bool itemFlag = false;
  int64_t itemKind = 0;
  vsstream::DiskInfo disk;
  std::string why;
  if (type == TypeCode(RecordType::kHole) && !vsstream::DecodeHole(bytes, bodyLength, false, &holeSize, &why)) {
    return s.Refuse(kWriteInvalid, "malformed hole record: " + why);
  }
  if (vsstream::IsItemHeaderType(type) &&
      !vsstream::DecodeItemNameSizeFlag(bytes, bodyLength, &itemName, &itemSize, &itemFlag, &itemKind)) {
    return s.Refuse(kWriteInvalid, std::string("malformed ") + name + " record");
  }
  vsstream::FileEntryHeader entry;
  if (type == TypeCode(RecordType::kFileEntry) && !vsstream::DecodeFileEntry(bytes, bodyLength, false, &entry, &why)) {
    return s.Refuse(kWriteInvalid, "malformed file entry record: " + why);
  }
  vsstream::EndOfItem itemEnd;
  if (type == TypeCode(RecordType::kEndOfItem) &&
      !vsstream::DecodeEndOfItem(bytes, bodyLength, false, &itemEnd, &why)) {
    return s.Refuse(kWriteInvalid, "malformed end-of-item record: " + why);
  }
  if (type == TypeCode(RecordType::kDiskInfo) && !vsstream::DecodeDiskInfo(bytes, bodyLength, false, &disk, &why)) {
    return s.Refuse(kWriteInvalid, "malformed disk info record: " + why);
  }

  if (!s.PutIdentity()) return kWriteFailed;
  // Records of the file-level range define their own item rules.
  bool endsItem =
      !vsstream::IsItemBodyType(type) && (vsstream::IsItemHeaderType(type) || !vsstream::IsFileLevelType(type));
  if (endsItem && s.itemOpen && !s.PutImplicitEnd()) return kWriteFailed;
  if (!s.Emit(type, body, bodyLength, data, dataLength)) return kWriteFailed;

  if (vsstream::IsItemHeaderType(type)) {
    s.itemOpen = true;
    ++s.totals.items;
    if (type == TypeCode(RecordType::kFileEntry)) {
      ++(entry.kind == vsstream::FileEntryKind::kFile     ? s.totals.entryFiles
         : entry.kind == vsstream::FileEntryKind::kFolder ? s.totals.entryFolders
                                                          : s.totals.entryLinks);
    }
    bool container = itemFlag && type == TypeCode(RecordType::kFileHeader);
    if (s.observer && type == TypeCode(RecordType::kFCFileHeader)) {
      s.observer->OnCollectionItem(itemName, itemSize, itemKind);
    } else if (s.observer) {
      s.observer->OnItem(itemName, itemSize, container);
    }
  } else if (type == TypeCode(RecordType::kEndOfItem)) {
    s.itemOpen = false;
    if (s.observer) s.observer->OnItemEnd(itemEnd.complete);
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
  if (s.PullError()) return kWriteFailed;
  if (!s.itemOpen) return kWriteOk;
  return s.PutImplicitEnd() ? kWriteOk : kWriteFailed;
}

bool CPipelayer::ItemOpen() const { return impl_->itemOpen; }

bool CPipelayer::Flush() { return impl_->FlushAll(); }

bool CPipelayer::Close(bool jobSucceeded) {
  Impl& s = *impl_;
  if (s.closed) {
    s.lastError = s.PullError() ? s.lastError : "the pipeline is already closed";
    return false;
  }
  s.closed = true;
  bool ok = !s.PullError() && s.PutIdentity() && (!s.itemOpen || s.PutImplicitEnd());
  if (ok) {
    vsstream::EndInfo end;
    end.jobSucceeded = jobSucceeded;
    end.records = s.totals.records;
    end.items = s.totals.items;
    end.dataBytes = s.totals.dataBytes;
    end.holeBytes = s.totals.holeBytes;
    vsstream::EncodeEnd(end, &s.scratch);
    ok = s.Emit(TypeCode(RecordType::kEnd), s.scratch.data(), s.scratch.size(), nullptr, 0);
  }
  // Waits for the writer thread in every case, so the outcome is final.
  return s.FlushAll() && ok;
}

bool CPipelayer::IsClosed() const { return impl_->closed; }

bool CPipelayer::HasError() const { return impl_->PullError(); }

int CPipelayer::ErrorCode() const {
  impl_->PullError();
  return impl_->failedErrno;
}

void CPipelayer::SetCancelFd(int fd) { impl_->out.SetCancelFd(fd); }

std::string CPipelayer::LastError() const {
  impl_->PullError();
  return impl_->lastError;
}

unsigned long long CPipelayer::BytesWritten() const { return impl_->out.BytesWritten(); }

PipelineTotals CPipelayer::Totals() const { return impl_->totals; }

void CPipelayer::NoteEntry(EntryNoteKind kind, const std::string& name, const std::string& why) {
  try {
    std::lock_guard<std::mutex> hold(impl_->notesLock);
    EntryNotes& n = impl_->notes;
    ++(kind == EntryNoteKind::kLeftOut ? n.leftOut : kind == EntryNoteKind::kReadShort ? n.readShort : n.changed);
    if (n.first.size() < EntryNotes::kKept) n.first.push_back(EntryNote{kind, name, why});
  } catch (...) {
    // Out of memory: the count above already holds it.
  }
}

EntryNotes CPipelayer::Notes() const {
  std::lock_guard<std::mutex> hold(impl_->notesLock);
  try {
    return impl_->notes;
  } catch (...) {
    // Out of memory for the names: the counts still fail the job's exit.
    EntryNotes counts;
    counts.leftOut = impl_->notes.leftOut;
    counts.readShort = impl_->notes.readShort;
    counts.changed = impl_->notes.changed;
    return counts;
  }
}

void CPipelayer::SetObserver(PipelineObserver* observer) { impl_->observer = observer; }

void CPipelayer::SetDiskCopyPlanner(std::function<DiskCopy(const std::string&, const std::string&)> planner) {
  impl_->diskCopyPlanner = std::move(planner);
}

CPipelayer::DiskCopy CPipelayer::PlannedCopy(const std::string& vm, const std::string& disk) const {
  return impl_->diskCopyPlanner ? impl_->diskCopyPlanner(vm, disk) : DiskCopy();
}
