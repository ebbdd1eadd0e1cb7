// The archive stream writer: the readers' side of the data pipeline. It
// turns every send into one record of the host's pipeline endpoint
// (CPipelayer), which frames and checks it (docs/stream-format.md).
//
// Ownership: each reader creates one writer, attaches it to the host's
// endpoint with init, and deletes it when it is destroyed. The writer never
// owns the endpoint and never writes the stream's end record: close flushes
// what the writer sent, and the host's CPipelayer::Close ends the stream.
// The destructor does not touch the endpoint (it may already be gone).
//
// Statuses: every operation returns VSARCHIVE_OK (0) or one of the negative
// VSARCHIVE_ERR_* values below; isError recognises them. When the pipeline
// is in its error state (a failed write), every send returns
// VSARCHIVE_ERR_PIPELINE. Sends in the wrong order are refused with
// VSARCHIVE_ERR_ORDER and write nothing, so the stream stays decodable:
// data, holes and end-of-file markers need an open item. Failures are
// logged through the logger given to init (a pipeline failure once).
//
// Buffers: allocateBuffer lends one buffer at a time, of at most the setting
// "nMaxBufferSize" of section "Pipeline" (read at init; default 65536,
// values below 1 mean the default, values above the record limit of 1 GiB
// are cut to it). writeDataBuffer sends and returns it, freeBuffer returns
// it unsent; a header or end-of-file marker sent while it is lent returns it
// too. allocateAndSendDataBuffer hands the caller's memory to the endpoint
// as one unsplit record; the endpoint has taken it (written or copied) when
// the call returns, so the caller may reuse it at once. Bytes in a
// CAutoMemory are queued uncopied instead: the buffer then writes into other
// memory until they are written (interfaces/CAutoMemory.h).
//
// Threads: one thread at a time.
#pragma once

#include <memory>
#include <string>

struct _KyLogDef;
class CPipelayer;
class vsJobMgr;
class vsAppMgr;

// The simulation context a reader hands to its writer; it carries nothing here.
class vsSim {};

enum vsArchiveStatus {
  VSARCHIVE_OK = 0,
  VSARCHIVE_ERR_PIPELINE = -1,      // the pipeline failed to write (sticky)
  VSARCHIVE_ERR_NOT_ATTACHED = -2,  // init was not called or failed
  VSARCHIVE_ERR_ORDER = -3,         // not allowed at this point of the stream
  VSARCHIVE_ERR_ARGUMENT = -4,      // a bad argument (null data, size over the limit, foreign buffer)
  VSARCHIVE_ERR_CLOSED = -5,        // the writer or the pipeline is closed
  VSARCHIVE_ERR_NO_MEMORY = -6,     // no buffer could be allocated
};

// One entry of the file backup engine (docs/stream-format.md, "file entry").
struct vsFileEntry {
  enum Kind { kFile = 1, kFolder = 2, kLink = 3 };
  std::string name;             // client-side path
  unsigned long long size = 0;  // files only
  Kind kind = kFile;
  unsigned int mode = 0;  // permission bits
  unsigned int uid = 0;
  unsigned int gid = 0;
  long long mtimeSeconds = 0;
  unsigned int mtimeNanoseconds = 0;
  std::string linkTarget;  // links only
};

class vsArchive {
 public:
  // The managers are not used; null is fine. `sim` is not kept.
  vsArchive(vsJobMgr* jobMgr, vsAppMgr* appMgr, vsSim* sim, std::string const& realmServerHostName);
  ~vsArchive();
  vsArchive(const vsArchive&) = delete;
  vsArchive& operator=(const vsArchive&) = delete;

  // Attaches to the host's endpoint; 0 = attached, an error status for a
  // null endpoint. `logDef` may be null (no log lines).
  int init(CPipelayer* pipelayer, _KyLogDef* logDef, std::string const& shortClientName);
  // The endpoint attached by init (null before): a component that only has
  // the writer notes to it what it leaves out (CPipelayer::NoteEntry).
  CPipelayer* attachedPipelayer() const;

  // The archive identity, handed on to the endpoint (now, or at init when
  // set before it). The endpoint writes it into the start record before the
  // first record, and an identity record when it changes later.
  void SetArchiveFileId(unsigned int realmId, unsigned int archiveGroupId, unsigned int archiveFileId);
  void SetJobId(long long jobId);
  void SetJobToken(char const* jobToken);

  // Opens an item; every value is stored in the record. An item still open
  // is ended first with an implicit, incomplete end-of-file record.
  int sendFileHeader(std::string const& name, unsigned long long size, long p3, bool p4, bool p5, bool p6, int p7,
                     unsigned int p8, int p9, unsigned long long p10, bool p11, bool p12, bool p13);
  // The file-collection form: p12..p21 are the node's attribute values.
  int sendFCFileHeader(std::string const& name, unsigned long long size, long p3, bool p4, bool p5, int p6,
                       unsigned int p7, int p8, unsigned long long p9, bool p10, bool p11, unsigned long long p12,
                       unsigned long long p13, unsigned long long p14, unsigned long long p15, unsigned long long p16,
                       unsigned long long p17, unsigned long long p18, unsigned long long p19, unsigned long long p20,
                       unsigned long long p21);

  // Opens the item of one file-engine entry; a file's data follows through
  // allocateAndSendDataBuffer, every entry ends with sendEOF. A malformed
  // entry (see the format) is refused with VSARCHIVE_ERR_ARGUMENT.
  int sendFileEntryHeader(vsFileEntry const& entry);

  int sendDiskInfo(std::string const& vm, std::string const& name, std::string const& volumeName, unsigned long kind,
                   unsigned long productType, unsigned long diskType, unsigned long long size, unsigned long long a,
                   unsigned long long b);
  // A disk's first block; `data` may be reused when the call returns.
  int sendVolHeaderInfo(std::string const& vm, std::string const& name, char const* data, unsigned long size);

  // Lends a buffer of min(wanted, the maximum) bytes; needs an open item and
  // no other lent buffer.
  int allocateBuffer(unsigned long wanted, unsigned long* granted, void** buffer);
  // Sends `bytes` (at most the granted size) of the lent buffer as data.
  int writeDataBuffer(void* buffer, unsigned long bytes);
  // Returns the lent buffer unsent; nothing lent is not an error.
  int freeBuffer();
  // One data record of `size` bytes from the caller's memory.
  int allocateAndSendDataBuffer(char const* data, unsigned long size);
  // `size` zero bytes, carried as a size only.
  int sendHole(unsigned long size);
  // Ends the current item; `complete` false after a failure inside it.
  int sendEOF(bool complete, unsigned int value);

  bool isError(int status) const;

  int sendDiskReadCompleted(std::string const& vm, std::string const& diskName, std::string const& changeId);
  int sendVMReadCompleted(std::string const& vm);

  // Ends an item the caller left open (implicitly, as incomplete), flushes
  // the endpoint and detaches; later sends return VSARCHIVE_ERR_CLOSED. On a
  // writer never attached, or closed before, it does nothing and returns 0.
  // Does not end the stream. `normal` changes nothing: both forms flush.
  int close(bool normal);

  // The text of the last failure ("" when none).
  std::string const& lastError() const;
  static char const* statusText(int status);

 private:
  struct State;
  std::unique_ptr<State> s_;
};
