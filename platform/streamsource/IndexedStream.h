// One stream file opened for reading at random through its index.
//
// Open finds the index beside the stream (IndexPathFor), checks it against
// the stream and uses it; an index that is missing, damaged, cut, of
// another format version or of another stream (the stream was replaced or
// appended to) is rebuilt first in one pass (StreamIndexBuilder.h), in
// place when the stream's folder can be written, else as an unlinked
// temporary file that lives as long as the object (*note then says so).
//
// Every piece is read with pread and checked before any byte of it is
// handed out: its frame header (magic, header check, type, length), the
// checksum field against the index's, and the payload against the
// checksum; a compressed record is then decompressed whole. A failure is
// an error for that piece naming the stream and the record's offset
// ("full.stream: offset 123456: checksum mismatch in data record"); the
// other pieces read on.
//
// Thread safety: after Open the object may be shared by any number of
// threads; ReadPiece is safe to call concurrently. Checked plain bytes of
// the last few records are kept in a cache bounded by kPieceCacheBytes
// (guarded by a mutex; decompression runs outside it).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/streamsource/StreamIndex.h"
#include "platform/util/ThreadAnnotations.h"

namespace streamsource {

// Checked plain bytes kept across reads, in total.
constexpr size_t kPieceCacheBytes = 32u << 20;

// "<stream>.idx": beside the stream, so it travels with it and needs no
// state folder to agree with; a set's members each have their own.
std::string IndexPathFor(const std::string& streamPath);

class IndexedStream {
 public:
  // Opens `path` read-only (a regular file; a link is not followed) and its
  // index. Null with the reason in *error. `stop` (may be null) is polled
  // by a rebuild.
  static std::shared_ptr<IndexedStream> Open(const std::string& path, std::string* note, std::string* error,
                                             const std::atomic<bool>* stop = nullptr);
  ~IndexedStream();
  IndexedStream(const IndexedStream&) = delete;
  IndexedStream& operator=(const IndexedStream&) = delete;

  const std::string& Path() const { return path_; }
  const StreamIndex& Index() const { return *index_; }
  // True when Open had to build the index.
  bool Rebuilt() const { return rebuilt_; }

  // Copies `length` bytes from byte `from` of `piece` (a data, compressed
  // or hole piece of this stream's index) into `buffer`. False with the
  // reason when the record fails its checks.
  [[nodiscard]] bool ReadPiece(const PieceEntry& piece, uint64_t from, void* buffer, size_t length,
                               std::string* error) const;

 private:
  IndexedStream() = default;
  // A record's checked plain bytes: a data record's payload where it was
  // read (no copy), a compressed one's decompressed bytes.
  struct RecordBytes {
    std::unique_ptr<unsigned char[]> buffer;
    size_t capacity = 0;  // of buffer
    size_t offset = 0;
    size_t length = 0;
    const unsigned char* data() const { return buffer.get() + offset; }
    size_t size() const { return length; }
  };
  typedef std::shared_ptr<const RecordBytes> Bytes;
  [[nodiscard]] bool LoadRecord(const PieceEntry& piece, Bytes* bytes, std::string* error) const;
  Bytes Cached(uint64_t recordOffset) const;
  Bytes CachedLocked(uint64_t recordOffset) const;  // with cacheMutex_ held
  // Loads a record no other thread is loading (else waits for it), and
  // keeps it in the cache.
  [[nodiscard]] bool LoadOnce(const PieceEntry& piece, Bytes* bytes, std::string* error) const;
  void Keep(uint64_t recordOffset, Bytes bytes) const;

  std::string path_;
  int fd_ = -1;
  bool rebuilt_ = false;
  std::unique_ptr<StreamIndex> index_;

  // Record buffers used again: a fresh megabyte for every record costs a
  // page fault per page, more than reading the record. Declared before the
  // cache, so it outlives the records the cache holds.
  class BufferPool;
  std::unique_ptr<BufferPool> pool_;
  Bytes Share(RecordBytes* bytes) const;

  mutable std::mutex cacheMutex_;
  mutable std::list<std::pair<uint64_t, Bytes>> cache_ VS_GUARDED_BY(cacheMutex_);
  mutable size_t cacheBytes_ VS_GUARDED_BY(cacheMutex_) = 0;
  mutable std::set<uint64_t> loading_ VS_GUARDED_BY(cacheMutex_);  // records being read by a thread
  mutable std::condition_variable loaded_;                         // one of them is done
};

}  // namespace streamsource
