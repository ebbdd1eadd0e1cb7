/*
 * Turns the calls of a backup reader into archive stream records and hands them to a CPipelayer. A
 * record with fields is encoded into one shared scratch string, and every record passes through
 * State::Send, which checks that the pipeline is usable and maps the write result to a status
 * code. Item data goes out either straight from the caller's memory or through a single buffer
 * lent by allocateBuffer and given back by writeDataBuffer or freeBuffer. Sends need a successful
 * init first; identity values may be set earlier and are kept until then. Scratch and buffer are
 * reused without locking, so calls on one writer must not overlap.
 */
#include "interfaces/vsArchive.h"

#include <new>
#include <vector>

#include "interfaces/CPipelayer.h"
#include "interfaces/KYlog.h"
#include "platform/settings/Settings.h"
#include "platform/stream/RecordCodec.h"
#include "platform/stream/StreamFormat.h"

using vsstream::RecordType;
using vsstream::TypeCode;

namespace {

// Also stands in for a configured size below 1.
constexpr long long kDefaultMaxBuffer = 65536;

}  // namespace

struct vsArchive::State {
  std::string realmServerHostName;
  // Not owned: set by init, dropped by close, never deleted here. Null means not attached.
  CPipelayer* pipelayer = nullptr;
  _KyLogDef* logDef = nullptr;
  std::string shortClientName;
  bool closed = false;
  bool loggedPipelineFailure = false;

  // Identity parts set before init, handed on at init.
  bool haveArchiveFileId = false;
  // Meaningful only with the matching `have` flag, which keeps a real 0 apart from a value that
  // was never set.
  unsigned int realmId = 0, archiveGroupId = 0, archiveFileId = 0;
  bool haveJobId = false;
  long long jobId = 0;
  bool haveJobToken = false;
  std::string jobToken;

  // Upper bound of one loan; init keeps it between 1 and kMaxPayload.
  unsigned long maxBuffer = kDefaultMaxBuffer;
  std::unique_ptr<char[]> buffer;
  unsigned long bufferCapacity = 0;
  // Size of the current loan, which can be below bufferCapacity: after a loan of 65536 bytes, a
  // request for 4096 reuses the same memory but allows only 4096 to be written.
  unsigned long granted = 0;
  // True from allocateBuffer until the loan ends through writeDataBuffer, freeBuffer, an item
  // header, sendEOF or close. Meanwhile a second allocateBuffer and an init are refused.
  bool lent = false;

  // Holds the encoded fields of one record at a time; the next encode overwrites it.
  std::string scratch;
  std::string lastError;

  // Records the failure and returns `status` unchanged, so callers can return its result directly.
  // A later success does not clear lastError; a successful init does.
  int Fail(const char* op, int status, const std::string& text) {
    lastError = std::string(op) + ": " + text;
    if (status == VSARCHIVE_ERR_PIPELINE) {
      // Once the pipeline has failed, each further send fails in Ready as well. Only the first
      // such failure after an init is logged, though lastError is still updated.
      if (loggedPipelineFailure) return status;
      loggedPipelineFailure = true;
    }
    KYlog(logDef, 1, "vsArchive::%s: %s", op, text.c_str());
    return status;
  }

  // The endpoint is usable for a send.
  int Ready(const char* op) {
    // Tested before the null check because close also clears pipelayer; the other way round, a
    // closed writer would report that it was never attached.
    if (closed) return Fail(op, VSARCHIVE_ERR_CLOSED, "the writer is closed");
    if (!pipelayer) return Fail(op, VSARCHIVE_ERR_NOT_ATTACHED, "the writer is not attached to a pipeline");
    // An error is looked for before plain closure, so a pipeline that is both failed and closed
    // reports the cause.
    if (pipelayer->HasError()) return Fail(op, VSARCHIVE_ERR_PIPELINE, pipelayer->LastError());
    if (pipelayer->IsClosed()) return Fail(op, VSARCHIVE_ERR_CLOSED, "the pipeline is closed");
    return VSARCHIVE_OK;
  }

  // `body` holds encoded fields and `data` raw payload. Passing them separately spares copying
  // large blocks into scratch; either may be empty.
  int Send(const char* op, RecordType type, const void* body, size_t bodyLength, const void* data = nullptr,
           size_t dataLength = 0) {
    int ready = Ready(op);
    if (ready != VSARCHIVE_OK) return ready;
    switch (pipelayer->WriteRecord(TypeCode(type), body, bodyLength, data, dataLength)) {
      case CPipelayer::kWriteOk:
        return VSARCHIVE_OK;
      case CPipelayer::kWriteFailed:
        return Fail(op, VSARCHIVE_ERR_PIPELINE, pipelayer->LastError());
      case CPipelayer::kWriteClosed:
        return Fail(op, VSARCHIVE_ERR_CLOSED, pipelayer->LastError());
      case CPipelayer::kWriteOutOfOrder:
        return Fail(op, VSARCHIVE_ERR_ORDER, pipelayer->LastError());
      // Leaves the switch for the argument error below, which also catches a result not listed
      // here.
      case CPipelayer::kWriteInvalid:
        break;
    }
    return Fail(op, VSARCHIVE_ERR_ARGUMENT, pipelayer->LastError());
  }

  int SendScratch(const char* op, RecordType type) { return Send(op, type, scratch.data(), scratch.size()); }
};

vsArchive::vsArchive(vsJobMgr*, vsAppMgr*, vsSim*, std::string const& realmServerHostName) : s_(new State) {
  s_->realmServerHostName = realmServerHostName;
}

// Does not call close: an open item is ended and the pipeline flushed only when the owner closes
// the writer first.
vsArchive::~vsArchive() = default;

CPipelayer* vsArchive::attachedPipelayer() const { return s_->pipelayer; }

// Attaches the writer, also again after a close. When it refuses, the earlier attachment and the
// closed flag stay as they were; only the log target has changed.
int vsArchive::init(CPipelayer* pipelayer, _KyLogDef* logDef, std::string const& shortClientName) {
  State& s = *s_;
  // Stored first because Fail logs through it.
  s.logDef = logDef;
  if (!pipelayer) return s.Fail("init", VSARCHIVE_ERR_NOT_ATTACHED, "no pipeline given");
  if (s.lent) return s.Fail("init", VSARCHIVE_ERR_ORDER, "a buffer is still lent out");
  s.pipelayer = pipelayer;
  s.shortClientName = shortClientName;
  s.closed = false;
  s.loggedPipelineFailure = false;
  s.lastError.clear();

  // Read anew at each init. A setting of 0 or -5 gives 65536, and 2147483648 is cut to
  // kMaxPayload, 1073741824, since a larger payload is not allowed in a record.
  long long max = platform::Settings::GetNumber("Pipeline", "nMaxBufferSize", kDefaultMaxBuffer);
  if (max < 1) max = kDefaultMaxBuffer;
  if (static_cast<unsigned long long>(max) > vsstream::kMaxPayload) max = static_cast<long long>(vsstream::kMaxPayload);
  s.maxBuffer = static_cast<unsigned long>(max);

  // Values given before init, or while the writer was closed, reach the pipeline here, ahead of
  // the first record this attachment can send.
  if (s.haveArchiveFileId) pipelayer->SetArchiveFileId(s.realmId, s.archiveGroupId, s.archiveFileId);
  if (s.haveJobId) pipelayer->SetJobId(s.jobId);
  if (s.haveJobToken) pipelayer->SetJobToken(s.jobToken.c_str());
  KYlog(logDef, 2, "vsArchive::init: attached to the pipeline, buffers of at most %lu bytes", s.maxBuffer);
  return VSARCHIVE_OK;
}

// The values are always remembered but passed on only while attached. A change made after close
// therefore waits for the next init. SetJobId and SetJobToken work the same way.
void vsArchive::SetArchiveFileId(unsigned int realmId, unsigned int archiveGroupId, unsigned int archiveFileId) {
  State& s = *s_;
  s.haveArchiveFileId = true;
  s.realmId = realmId;
  s.archiveGroupId = archiveGroupId;
  s.archiveFileId = archiveFileId;
  if (s.pipelayer && !s.closed) s.pipelayer->SetArchiveFileId(realmId, archiveGroupId, archiveFileId);
}

void vsArchive::SetJobId(long long jobId) {
  State& s = *s_;
  s.haveJobId = true;
  s.jobId = jobId;
  if (s.pipelayer && !s.closed) s.pipelayer->SetJobId(jobId);
}

void vsArchive::SetJobToken(char const* jobToken) {
  State& s = *s_;
  s.haveJobToken = true;
  // A null token is kept as an empty string and still counts as set, so init hands it on.
  s.jobToken = jobToken ? jobToken : "";
  if (s.pipelayer && !s.closed) s.pipelayer->SetJobToken(s.jobToken.c_str());
}

int vsArchive::sendFileHeader(std::string const& name, unsigned long long size, long p3, bool p4, bool p5, bool p6,
                              int p7, unsigned int p8, int p9, unsigned long long p10, bool p11, bool p12, bool p13) {
  vsstream::FileHeader h;
  h.name = name;
  h.size = size;
  h.p3 = p3;
  h.p4 = p4;
  h.p5 = p5;
  h.p6 = p6;
  h.p7 = p7;
  h.p8 = p8;
  h.p9 = p9;
  h.p10 = p10;
  h.p11 = p11;
  h.p12 = p12;
  h.p13 = p13;
  vsstream::EncodeFileHeader(h, &s_->scratch);
  // A new header ends any loan taken for the previous item, even if the send then fails. The
  // memory stays for reuse, but writeDataBuffer refuses it until it is lent again.
  s_->lent = false;
  return s_->SendScratch("sendFileHeader", RecordType::kFileHeader);
}

int vsArchive::sendFileEntryHeader(vsFileEntry const& entry) {
  vsstream::FileEntryHeader h;
  h.name = entry.name;
  h.size = entry.size;
  // The cast takes any number; nothing checks the kind before the decode pass below.
  h.kind = static_cast<vsstream::FileEntryKind>(entry.kind);
  h.mode = entry.mode;
  h.uid = entry.uid;
  h.gid = entry.gid;
  h.mtimeSeconds = entry.mtimeSeconds;
  h.mtimeNanoseconds = entry.mtimeNanoseconds;
  h.linkTarget = entry.linkTarget;
  vsstream::EncodeFileEntry(h, &s_->scratch);
  // The writer checks what the decoder will check, so no stream it writes
  // holds an entry that cannot be read back.
  vsstream::FileEntryHeader check;
  std::string why;
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(s_->scratch.data());
  // Returns before the loan is dropped and before anything is sent, so a rejected entry leaves the
  // stream and a lent buffer untouched.
  if (!vsstream::DecodeFileEntry(bytes, s_->scratch.size(), false, &check, &why)) {
    return s_->Fail("sendFileEntryHeader", VSARCHIVE_ERR_ARGUMENT, "malformed file entry: " + why);
  }
  s_->lent = false;
  return s_->SendScratch("sendFileEntryHeader", RecordType::kFileEntry);
}

int vsArchive::sendFCFileHeader(std::string const& name, unsigned long long size, long p3, bool p4, bool p5, int p6,
                                unsigned int p7, int p8, unsigned long long p9, bool p10, bool p11,
                                unsigned long long p12, unsigned long long p13, unsigned long long p14,
                                unsigned long long p15, unsigned long long p16, unsigned long long p17,
                                unsigned long long p18, unsigned long long p19, unsigned long long p20,
                                unsigned long long p21) {
  vsstream::FCFileHeader h;
  h.name = name;
  h.size = size;
  h.p3 = p3;
  h.p4 = p4;
  h.p5 = p5;
  h.p6 = p6;
  h.p7 = p7;
  h.p8 = p8;
  h.p9 = p9;
  h.p10 = p10;
  h.p11 = p11;
  // Parameter 12 lands in attributes[0] and parameter 21 in attributes[9]; the order here fixes
  // their place in the record.
  const unsigned long long attributes[10] = {p12, p13, p14, p15, p16, p17, p18, p19, p20, p21};
  for (int i = 0; i < 10; ++i) h.attributes[i] = attributes[i];
  vsstream::EncodeFCFileHeader(h, &s_->scratch);
  s_->lent = false;
  return s_->SendScratch("sendFCFileHeader", RecordType::kFCFileHeader);
}

int vsArchive::sendDiskInfo(std::string const& vm, std::string const& name, std::string const& volumeName,
                            unsigned long kind, unsigned long productType, unsigned long diskType,
                            unsigned long long size, unsigned long long a, unsigned long long b) {
  vsstream::DiskInfo d;
  d.vm = vm;
  d.name = name;
  d.volumeName = volumeName;
  d.kind = kind;
  d.productType = productType;
  d.diskType = diskType;
  d.size = size;
  d.a = a;
  d.b = b;
  // Only a disk (kind 3) has a planned copy to look up. This runs before Ready, hence the null
  // test; an unattached writer keeps the defaults and then fails in SendScratch.
  if (kind == 3 && s_->pipelayer) {
    CPipelayer::DiskCopy copy = s_->pipelayer->PlannedCopy(vm, name);
    d.startExtent = copy.startExtent;
    d.baseChangeId = copy.baseChangeId;
  }
  vsstream::EncodeDiskInfo(d, &s_->scratch);
  return s_->SendScratch("sendDiskInfo", RecordType::kDiskInfo);
}

// Scratch gets the names and the size, while the block itself is passed on as data without being
// copied here. A null pointer is accepted when the size is 0.
int vsArchive::sendVolHeaderInfo(std::string const& vm, std::string const& name, char const* data, unsigned long size) {
  if (size && !data) return s_->Fail("sendVolHeaderInfo", VSARCHIVE_ERR_ARGUMENT, "no data for a volume header");
  vsstream::EncodeVolHeaderFields(vm, name, size, &s_->scratch);
  return s_->Send("sendVolHeaderInfo", RecordType::kVolHeader, s_->scratch.data(), s_->scratch.size(), data, size);
}

// Lends the writer's buffer for one data record. The grant may be smaller than the wish, so
// callers must go by `*granted` and repeat for the rest: with a maximum of 65536, a request for
// 100000 gets 65536. Both outputs are cleared before the remaining checks, so those failures leave
// 0 and null.
int vsArchive::allocateBuffer(unsigned long wanted, unsigned long* granted, void** buffer) {
  State& s = *s_;
  static const char kOp[] = "allocateBuffer";
  if (!granted || !buffer) return s.Fail(kOp, VSARCHIVE_ERR_ARGUMENT, "no place for the granted size or buffer");
  *granted = 0;
  *buffer = nullptr;
  int ready = s.Ready(kOp);
  if (ready != VSARCHIVE_OK) return ready;
  // Data belongs to an item, so asking before a header or after its end is an order error.
  if (!s.pipelayer->ItemOpen()) return s.Fail(kOp, VSARCHIVE_ERR_ORDER, "no item is open");
  if (s.lent) return s.Fail(kOp, VSARCHIVE_ERR_ORDER, "the buffer is already lent out");

  unsigned long size = wanted < s.maxBuffer ? wanted : s.maxBuffer;
  // The second test matters for a first request of 0 bytes: 0 is not above the capacity of 0, yet
  // the caller must get a non-null pointer, so one byte is allocated.
  if (size > s.bufferCapacity || !s.buffer) {
    // Grow to what is asked, not to the maximum: a large setting costs
    // memory only when a caller needs it.
    unsigned long capacity = size ? size : 1;
    // The nothrow form turns lack of memory into a status. The old buffer is kept until the new
    // one exists, so after a failure smaller requests can still be served.
    std::unique_ptr<char[]> fresh(new (std::nothrow) char[capacity]);
    if (!fresh) {
      return s.Fail(kOp, VSARCHIVE_ERR_NO_MEMORY, "cannot allocate " + std::to_string(capacity) + " bytes");
    }
    // Frees the old buffer. No loan is active at this point, so no caller is entitled to use it
    // any more.
    s.buffer = std::move(fresh);
    s.bufferCapacity = capacity;
  }
  s.granted = size;
  s.lent = true;
  *granted = size;
  *buffer = s.buffer.get();
  return VSARCHIVE_OK;
}

// Sends the first `bytes` bytes of the lent buffer as a data record; fewer than granted is fine. A
// call refused by the two checks leaves the loan in place, so the caller can repeat it with
// correct values or call freeBuffer.
int vsArchive::writeDataBuffer(void* buffer, unsigned long bytes) {
  State& s = *s_;
  static const char kOp[] = "writeDataBuffer";
  // Only the exact start of the buffer is accepted, not a pointer into it.
  if (!s.lent || buffer != s.buffer.get()) {
    return s.Fail(kOp, VSARCHIVE_ERR_ARGUMENT, "the buffer was not lent by this writer");
  }
  if (bytes > s.granted) {
    return s.Fail(kOp, VSARCHIVE_ERR_ARGUMENT,
                  std::to_string(bytes) + " bytes are more than the " + std::to_string(s.granted) + " granted");
  }
  // The loan ends before the write, so after a failed send the caller must ask for the buffer
  // again.
  s.lent = false;
  return s.Send(kOp, RecordType::kData, nullptr, 0, buffer, bytes);
}

// Ends the loan without sending and keeps the memory for the next allocateBuffer. Calling it with
// nothing lent changes nothing.
int vsArchive::freeBuffer() {
  s_->lent = false;
  return VSARCHIVE_OK;
}

// Despite its name it allocates nothing here: the record is sent from the caller's memory, past
// the lent buffer and its maxBuffer limit. A loan in progress is not affected.
int vsArchive::allocateAndSendDataBuffer(char const* data, unsigned long size) {
  static const char kOp[] = "allocateAndSendDataBuffer";
  if (size && !data) return s_->Fail(kOp, VSARCHIVE_ERR_ARGUMENT, "no data given");
  return s_->Send(kOp, RecordType::kData, nullptr, 0, data, size);
}

// Only the length travels in the record, not the zeros it stands for.
int vsArchive::sendHole(unsigned long size) {
  vsstream::EncodeHole(size, &s_->scratch);
  return s_->SendScratch("sendHole", RecordType::kHole);
}

// Ends the item at the reader's request, so `implicit` keeps its default of false. Any loan ends
// too, as no data may follow.
int vsArchive::sendEOF(bool complete, unsigned int value) {
  vsstream::EndOfItem e;
  e.complete = complete;
  e.value = value;
  vsstream::EncodeEndOfItem(e, &s_->scratch);
  s_->lent = false;
  return s_->SendScratch("sendEOF", RecordType::kEndOfItem);
}

bool vsArchive::isError(int status) const { return status < 0; }

int vsArchive::sendDiskReadCompleted(std::string const& vm, std::string const& diskName, std::string const& changeId) {
  vsstream::DiskReadCompleted d;
  d.vm = vm;
  d.diskName = diskName;
  d.changeId = changeId;
  vsstream::EncodeDiskReadCompleted(d, &s_->scratch);
  return s_->SendScratch("sendDiskReadCompleted", RecordType::kDiskReadCompleted);
}

int vsArchive::sendVMReadCompleted(std::string const& vm) {
  vsstream::VMReadCompleted v;
  v.vm = vm;
  vsstream::EncodeVMReadCompleted(v, &s_->scratch);
  return s_->SendScratch("sendVMReadCompleted", RecordType::kVMReadCompleted);
}

// Ends an open item, flushes and detaches, in that order. The writer counts as closed even when
// the flush fails, so the failure is returned once and a repeated close gives VSARCHIVE_OK.
int vsArchive::close(bool) {
  State& s = *s_;
  static const char kOp[] = "close";
  if (s.closed) return VSARCHIVE_OK;
  s.lent = false;
  int status = VSARCHIVE_OK;
  if (!s.pipelayer) {
    // Never attached: nothing was sent, nothing to flush.
  } else if (!s.pipelayer->IsClosed()) {
    // Must come before the flush, so that the end of the item is written out with the rest.
    if (s.pipelayer->ItemOpen()) {
      KYlog(s.logDef, 1, "vsArchive::close: the last item was left open; ending it as incomplete");
      s.pipelayer->EndOpenItem();
    }
    if (!s.pipelayer->Flush()) status = s.Fail(kOp, VSARCHIVE_ERR_PIPELINE, s.pipelayer->LastError());
  } else if (s.pipelayer->HasError()) {
    // The pipeline was already closed elsewhere: its error is passed on, while a closure without
    // error counts as success.
    status = s.Fail(kOp, VSARCHIVE_ERR_PIPELINE, s.pipelayer->LastError());
  }
  s.closed = true;
  // From here on the identity setters only store their values, and a new init is needed before
  // sending.
  s.pipelayer = nullptr;
  return status;
}

// Refers to the live string, so its text changes with the next failure; copy it to keep it.
std::string const& vsArchive::lastError() const { return s_->lastError; }

char const* vsArchive::statusText(int status) {
  switch (status) {
    case VSARCHIVE_OK:
      return "ok";
    case VSARCHIVE_ERR_PIPELINE:
      return "the pipeline failed";
    case VSARCHIVE_ERR_NOT_ATTACHED:
      return "not attached to a pipeline";
    case VSARCHIVE_ERR_ORDER:
      return "not allowed at this point of the stream";
    case VSARCHIVE_ERR_ARGUMENT:
      return "bad argument";
    case VSARCHIVE_ERR_CLOSED:
      return "closed";
    case VSARCHIVE_ERR_NO_MEMORY:
      return "out of memory";
  }
  // Codes not listed follow the rule of isError: negative is an error, anything else is ok.
  return status < 0 ? "error" : "ok";
}
