// The host's pipeline endpoint: turns what the archive writers send into one
// framed, checked, versioned stream on a file descriptor (docs/stream-format.md).
//
// Ownership: the host creates the endpoint over a descriptor it owns (a file
// or a pipe), hands it to the reader factories, calls Close once the job is
// over and deletes it. The endpoint never closes the descriptor.
//
// Stream shape: a start record with the archive identity (written lazily,
// before the first other record, so the identity set at the first
// OpenArchiveFile is in it), then the writers' records, then the end record
// that only Close writes. A stream without an end record is a cut stream;
// one whose end record says the job failed is "closed as failed".
//
// Item rules kept here so that every writer's stream stays decodable: data,
// holes and end-of-file records are refused outside an item; an item still
// open when a new item, a non-item record or the close comes is ended with
// an implicit, incomplete end-of-file record first.
//
// Failure: a failed write (ENOSPC, EPIPE, EBADF, EIO, ...) puts the endpoint
// into a sticky error state: HasError() is true, LastError() says what
// failed, and every later write and Close fail without touching the
// descriptor. Refused records (wrong order, bad arguments, after Close) fail
// alone, set LastError() and leave the stream intact. Nothing throws.
//
// SIGPIPE: a write to a pipe whose reader has gone raises SIGPIPE, which
// kills a process that does not handle it. The host must ignore SIGPIPE
// (signal(SIGPIPE, SIG_IGN)); the write then fails with EPIPE.
//
// Performance: small records (up to 4 KiB) are gathered in memory and leave
// with the next large record. A large record (an extent) is copied, with the
// records gathered before it, into one of three pooled buffers and written by
// the endpoint's own writer thread, so the caller reads its next extent while
// this one is written. Once that thread runs, records up to 64 KiB are
// gathered too and leave in buffers of about 64 KiB. At most 8 MiB wait in
// the queue; a larger record is written on the caller's thread once the
// queue has drained. The thread starts with the first large record; the
// setting "bSyncWrites" of section "Pipeline" turns it off (everything is
// then written on the caller's thread). Records reach the descriptor in the
// order they were accepted, and the caller's memory is never kept after a
// call returns. Everything reaches the descriptor at the latest on Flush,
// Close or destruction, which wait for the queue to drain; a write error may
// therefore surface some calls late: at the latest with the third buffer
// queued after the failing one, and always on Flush and Close.
//
// Threads: one caller thread at a time. Observer callbacks run on the
// caller's thread, inside WriteRecord.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Progress callbacks for the host, called after a record is accepted.
class PipelineObserver {
 public:
  virtual ~PipelineObserver();
  virtual void OnDiskInfo(const std::string& vm, const std::string& name, unsigned long long size);
  // `container`: a file header with p4 set (a VM header or a disk container).
  virtual void OnItem(const std::string& name, unsigned long long size, bool container);
  // A file-collection item header instead: a folder disk's container
  // "\<vm>\<disk>" or one of its nodes, `kind` its p3 (0 for the
  // container; 1 file, 2 folder, 3 link).
  virtual void OnCollectionItem(const std::string& name, unsigned long long size, long long kind);
  virtual void OnData(unsigned long long bytes);
  virtual void OnHole(unsigned long long bytes);
  // The open item ended: `complete` as its end-of-file record says (an
  // end the endpoint wrote itself is never complete).
  virtual void OnItemEnd(bool complete);
};

// What the end record carries besides the job's outcome.
struct PipelineTotals {
  unsigned long long records = 0;    // records accepted so far (start and identity included)
  unsigned long long items = 0;      // item headers
  unsigned long long dataBytes = 0;  // bytes of data records
  unsigned long long holeBytes = 0;  // sizes of hole records
  // Entries of the file backup engine among the items, by kind.
  unsigned long long entryFiles = 0;
  unsigned long long entryFolders = 0;
  unsigned long long entryLinks = 0;
};

// What a reader left out of the stream, or sent other than it found it.
// The stream holds only what was sent; these notes reach the host, which
// names the entries to the user and fails the job's exit.
enum class EntryNoteKind {
  kLeftOut,    // not in the stream at all (vanished, special, a name the stream cannot carry)
  kReadShort,  // in the stream, ended as failed: its data could not be read whole
  kChanged,    // in the stream as read up to its header's size: it changed while it was read
};

struct EntryNote {
  EntryNoteKind kind = EntryNoteKind::kLeftOut;
  std::string name;  // the entry as its reader names it (a client path, a node's item name)
  std::string why;
};

struct EntryNotes {
  // Kept in full up to kKept; beyond that only counted, so a volume of
  // millions of vanished files costs no more than the first of them.
  static constexpr size_t kKept = 100;
  unsigned long long leftOut = 0;
  unsigned long long readShort = 0;
  unsigned long long changed = 0;
  std::vector<EntryNote> first;
  unsigned long long Total() const { return leftOut + readShort + changed; }
};

class CPipelayer {
 public:
  enum WriteResult {
    kWriteOk = 0,
    kWriteFailed,      // the descriptor failed (now or before): sticky
    kWriteClosed,      // Close was called
    kWriteOutOfOrder,  // data, hole or end-of-file outside an item
    kWriteInvalid,     // a type a writer may not send, or a malformed payload
  };

  explicit CPipelayer(int fd);
  // Flushes gathered records and waits for queued ones; does not write the
  // end record.
  ~CPipelayer();
  CPipelayer(const CPipelayer&) = delete;
  CPipelayer& operator=(const CPipelayer&) = delete;

  // The archive identity of the records that follow. A change after the
  // start record is written shows in the stream as an identity record
  // before the next record; setting the same values again writes nothing.
  void SetArchiveFileId(unsigned int archiveFileId);
  void SetArchiveFileId(unsigned int realmId, unsigned int archiveGroupId, unsigned int archiveFileId);
  void SetJobId(long long jobId);
  void SetJobToken(const char* jobToken);  // null = empty

  // Writes one record for an archive writer: the payload is `body` followed
  // by `data` (either may be empty). `data` is written from the caller's
  // memory and may be released when the call returns.
  WriteResult WriteRecord(uint16_t type, const void* body, size_t bodyLength, const void* data = nullptr,
                          size_t dataLength = 0);
  // Ends an open item with an implicit, incomplete end-of-file record.
  WriteResult EndOpenItem();
  bool ItemOpen() const;
  // Hands gathered records to the descriptor and waits until every queued
  // record is written; false in the error state.
  bool Flush();

  // Writes the end record (outcome and totals) and flushes. False when the
  // endpoint was already closed or in the error state, or the write fails.
  bool Close(bool jobSucceeded);
  bool IsClosed() const;

  bool HasError() const;
  // The errno value of the sticky error (ECANCELED for a write given up
  // on, see SetCancelFd); 0 when there is none.
  int ErrorCode() const;
  // A descriptor the host makes readable when the job is to stop (the read
  // end of a pipe its signal handler writes to). Not owned; set it before
  // the first record. Once it is readable, a write to a non-blocking
  // descriptor (a pipe the host opened O_NONBLOCK) that gets no room for a
  // second fails with ECANCELED, so a reader that stopped reading cannot
  // hold the job; a blocking descriptor is written as before.
  void SetCancelFd(int fd);
  // The sticky error, else the last refusal, else "".
  std::string LastError() const;

  // Bytes handed to the descriptor so far; exact after Flush or Close.
  unsigned long long BytesWritten() const;
  PipelineTotals Totals() const;

  // Records that an entry was left out, read short or changed while read
  // (see EntryNoteKind). Writes nothing into the stream; safe from any
  // thread.
  void NoteEntry(EntryNoteKind kind, const std::string& name, const std::string& why);
  EntryNotes Notes() const;

  // Not owned; null removes it.
  void SetObserver(PipelineObserver* observer);

  // What the data mover asked of a disk's copy, written into the disk's
  // information record: the change id it sends the changes since ("" = a
  // full copy) and the extent it starts at (1 = the whole disk). Without a
  // planner every disk reads as a whole full copy.
  struct DiskCopy {
    unsigned long long startExtent = 1;
    std::string baseChangeId;
  };
  void SetDiskCopyPlanner(std::function<DiskCopy(const std::string& vm, const std::string& disk)> planner);
  DiskCopy PlannedCopy(const std::string& vm, const std::string& disk) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
