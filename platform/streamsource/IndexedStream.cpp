/*
 * Serves random reads from a stream file by turning index entries into verified plain bytes. Open
 * pairs the stream's descriptor with a matching index, building one if necessary. ReadPiece
 * answers holes directly and otherwise looks in the cache, then goes through LoadOnce, which lets
 * one thread run LoadRecord for a given offset while others wait. Loaded records are shared by
 * reference count, and their buffers return to a pool when the last reference goes. The cache, its
 * byte count and the set of loads in progress share one mutex, while file reads and decompression
 * run without it.
 */
#include "platform/streamsource/IndexedStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/stream/DataCompression.h"
#include "platform/stream/FdIo.h"
#include "platform/stream/RecordChecksum.h"
#include "platform/stream/RecordCodec.h"
#include "platform/stream/StreamFormat.h"
#include "platform/streamsource/StreamIndexBuilder.h"

namespace streamsource {

using vsstream::PreadAll;

namespace {

// "s" gives ".", "/s" gives "/", and "/a/s" gives "/a".
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A record larger than this share of the cache is read for the call and
// not kept, so one huge record cannot push out every other.
constexpr size_t kLargestCachedRecord = kPieceCacheBytes / 4;

}  // namespace

std::string IndexPathFor(const std::string& streamPath) { return streamPath + ".idx"; }

// The index was opened with fd_, so it is released before the descriptor is closed.
IndexedStream::~IndexedStream() {
  index_.reset();
  if (fd_ >= 0) ::close(fd_);
}

// Record buffers kept for reuse, in total: enough for the records that
// nbdkit's threads load at once.
constexpr size_t kPooledBytes = 8u << 20;

// Holds idle buffers only; one that is handed out belongs to its taker until Give. It has its own
// mutex and never takes cacheMutex_, so a buffer may be given back while the cache is locked.
class IndexedStream::BufferPool {
 public:
  // A buffer of at least `size` bytes (null when none can be had).
  std::unique_ptr<unsigned char[]> Take(size_t size, size_t* capacity) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto it = free_.begin(); it != free_.end(); ++it) {
        // Takes the first buffer that is large enough but at most twice the request, so small
        // records do not tie up big buffers. A request for 300 KiB accepts 300 to 600 KiB and
        // passes over 1 MiB.
        if (it->first >= size && it->first <= 2 * size) {
          std::unique_ptr<unsigned char[]> b = std::move(it->second);
          *capacity = it->first;
          bytes_ -= it->first;
          free_.erase(it);
          return b;
        }
      }
    }
    *capacity = size;
    // Allocated outside the lock, and without throwing, so the caller can turn a null into an
    // error for that record.
    return std::unique_ptr<unsigned char[]>(new (std::nothrow) unsigned char[size]);
  }
  void Give(std::unique_ptr<unsigned char[]> buffer, size_t capacity) {
    std::lock_guard<std::mutex> lock(mu_);
    // The limit applies to idle buffers; one that would exceed it is dropped with the parameter
    // that owns it.
    if (bytes_ + capacity > kPooledBytes) return;  // freed here
    bytes_ += capacity;
    free_.emplace_back(capacity, std::move(buffer));
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<size_t, std::unique_ptr<unsigned char[]>>> free_ VS_GUARDED_BY(mu_);
  // Sum of the capacities in free_; Take and Give must change both together.
  size_t bytes_ VS_GUARDED_BY(mu_) = 0;
};

std::shared_ptr<IndexedStream> IndexedStream::Open(const std::string& path, std::string* note, std::string* error,
                                                   const std::atomic<bool>* stop) {
  std::shared_ptr<IndexedStream> s(new IndexedStream());
  s->pool_.reset(new BufferPool());
  s->path_ = path;
  // O_NONBLOCK keeps the open from hanging on a FIFO, which the regular file check below then
  // refuses. O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
  s->fd_ = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (s->fd_ < 0) {
    *error = "cannot open " + path + ": " + vsstream::ErrnoText(errno);
    return nullptr;
  }
  struct stat st;
  if (::fstat(s->fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = path + " is not a regular file: a stream is read at random only from a file";
    return nullptr;
  }
  const std::string indexPath = IndexPathFor(path);
  std::string why;
  s->index_ = StreamIndex::Open(indexPath, s->fd_, &why);
  if (s->index_) return s;

  // Rebuilt beside the stream when its folder takes it, else into a
  // temporary file that is unlinked once mapped.
  const bool missing = ::access(indexPath.c_str(), F_OK) != 0 && errno == ENOENT;
  // Whether the index was missing is settled above, before the build, because the build may create
  // that very file.
  std::string target = indexPath;
  bool temporary = false;
  if (::access(FolderOf(path).c_str(), W_OK) != 0) {
    static std::atomic<unsigned> counter{0};
    const char* tmp = std::getenv("TMPDIR");
    // The process id and counter give each fallback index its own name, across processes and
    // across threads of this one.
    target = std::string(tmp && *tmp ? tmp : "/tmp") + "/.dmhost-index-" + std::to_string(::getpid()) + "-" +
             std::to_string(counter++);
    temporary = true;
  }
  BuildResult built;
  if (!BuildStreamIndex(s->fd_, path, target, stop, &built, error)) return nullptr;
  // The new index passes through the same check as a found one, which catches a stream that
  // changed during the build.
  s->index_ = StreamIndex::Open(target, s->fd_, &why);
  if (temporary) ::unlink(target.c_str());
  if (!s->index_) {
    // The stream changed between the pass and the check.
    *error = path + ": the index just built does not match the stream (" + why + "); is it being written?";
    return nullptr;
  }
  s->rebuilt_ = true;
  // A missing index is the ordinary first use and gives an empty note; an index that was present
  // but refused is explained. The fallback message is joined with "; " only when there is text
  // before it.
  if (note) {
    *note = missing ? "" : indexPath + " was not used and is rebuilt: " + why;
    if (temporary) {
      if (!note->empty()) *note += "; ";
      *note += "the folder of " + path + " cannot be written: its index is kept only while this command runs";
    }
  }
  return s;
}

// Takes ownership of `bytes`. The deleter keeps a plain pointer to the pool, so the pool must
// outlive every Bytes made here. Its const_cast is valid because the record was created non-const
// and the last reference is gone by then.
IndexedStream::Bytes IndexedStream::Share(RecordBytes* bytes) const {
  BufferPool* pool = pool_.get();
  return Bytes(bytes, [pool](const RecordBytes* r) {
    RecordBytes* owned = const_cast<RecordBytes*>(r);
    if (owned->buffer) pool->Give(std::move(owned->buffer), owned->capacity);
    delete owned;
  });
}

IndexedStream::Bytes IndexedStream::Cached(uint64_t recordOffset) const {
  std::lock_guard<std::mutex> lock(cacheMutex_);
  return CachedLocked(recordOffset);
}

// The list runs from most to least recently used. A hit is spliced to the front, which moves the
// node without copying it, so Keep can evict from the back. Returns null on a miss.
IndexedStream::Bytes IndexedStream::CachedLocked(uint64_t recordOffset) const {
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->first == recordOffset) {
      cache_.splice(cache_.begin(), cache_, it);
      return cache_.front().second;
    }
  }
  return nullptr;
}

// On return the offset is no longer marked as loading, whether the load worked or not. A waiter
// that finds nothing cached afterwards, because the load failed or the record was too large to
// keep, becomes the next loader and gets its own result or error.
bool IndexedStream::LoadOnce(const PieceEntry& piece, Bytes* bytes, std::string* error) const {
  const uint64_t at = piece.recordOffset;
  {
    // A client reading a disk in order asks for several pieces of one
    // record at once from several threads: one reads and checks it, the
    // others wait for the cache.
    std::unique_lock<std::mutex> lock(cacheMutex_);
    while (loading_.count(at) != 0) loaded_.wait(lock);
    *bytes = CachedLocked(at);
    if (*bytes) return true;
    loading_.insert(at);
  }
  const bool ok = LoadRecord(piece, bytes, error);
  // Cached before the mark is removed: in the other order a waiter could find neither the mark nor
  // the bytes and read the record again.
  if (ok) Keep(at, *bytes);
  {
    std::lock_guard<std::mutex> lock(cacheMutex_);
    loading_.erase(at);
  }
  // Wakes every waiter, since they may be waiting for different records; each one rechecks its own
  // offset.
  loaded_.notify_all();
  return ok;
}

// Records above a quarter of the cache, 8 MiB of 32 MiB, are not stored; the caller still holds
// its own reference to them.
void IndexedStream::Keep(uint64_t recordOffset, Bytes bytes) const {
  if (bytes->size() > kLargestCachedRecord) return;
  std::lock_guard<std::mutex> lock(cacheMutex_);
  for (const auto& e : cache_) {
    if (e.first == recordOffset) return;  // another thread was first
  }
  cacheBytes_ += bytes->size();
  cache_.emplace_front(recordOffset, std::move(bytes));
  // The new entry is at the front and at most a quarter of the limit, so eviction stops before
  // reaching it. Dropping an entry may run the deleter from Share, which takes the pool's mutex
  // while cacheMutex_ is held; keep that lock order. A reader still copying from an evicted record
  // keeps it alive.
  while (cacheBytes_ > kPieceCacheBytes && !cache_.empty()) {
    cacheBytes_ -= cache_.back().second->size();
    cache_.pop_back();
  }
}

// Checks go from the outside in: size limit, header, agreement with the index, payload checksum,
// then the plain length. *bytes is set only once all have passed. Runs without cacheMutex_, so
// different records can load in parallel.
bool IndexedStream::LoadRecord(const PieceEntry& piece, Bytes* bytes, std::string* error) const {
  const std::string where = path_ + ": offset " + std::to_string(piece.recordOffset) + ": ";
  const bool compressed = piece.kind == kPieceCompressed;
  const char* typeName = compressed ? "compressed data" : "data";
  // The index was checked against the stream's size; the format's limit
  // bounds what one read allocates.
  if (piece.payloadSize > vsstream::kMaxPayload) {
    *error = where + "the index names a record larger than the format allows";
    return false;
  }
  // Header and payload are fetched in one read into one buffer.
  const size_t total = vsstream::kFrameHeaderSize + static_cast<size_t>(piece.payloadSize);
  size_t capacity = 0;
  std::unique_ptr<unsigned char[]> frame = pool_->Take(total, &capacity);
  if (!frame) {
    *error = where + "cannot allocate " + std::to_string(total) + " bytes to read a record";
    return false;
  }
  if (!PreadAll(fd_, frame.get(), total, piece.recordOffset)) {
    *error = where + "cannot read the record: " + vsstream::ErrnoText(errno ? errno : EIO);
    return false;
  }
  const unsigned char* h = frame.get();
  const uint16_t wantType =
      vsstream::TypeCode(compressed ? vsstream::RecordType::kCompressedData : vsstream::RecordType::kData);
  // The header's own check comes first, so the fields compared next are known to be as written.
  if (std::memcmp(h, vsstream::kFrameMagic, 4) != 0 || vsstream::HeaderCheck(h) != vsstream::GetLE32(h + 16)) {
    *error = where + "record header checksum mismatch";
    return false;
  }
  // A sound header may still belong to another record; type, payload size and checksum must all
  // match the index entry.
  if (vsstream::GetLE16(h + 4) != wantType || vsstream::GetLE64(h + 8) != piece.payloadSize ||
      vsstream::GetLE64(h + 24) != piece.checksum) {
    *error = where + "the record is not the " + typeName + " record the index names";
    return false;
  }
  const unsigned char* payload = h + vsstream::kFrameHeaderSize;
  const size_t n = static_cast<size_t>(piece.payloadSize);
  // The header's checksum field was just found equal to the entry's, so this one comparison ties
  // the payload to both.
  if (vsstream::RecordChecksum(h, payload, n, nullptr, 0) != piece.checksum) {
    *error = where + "checksum mismatch in " + typeName + " record";
    return false;
  }
  std::unique_ptr<RecordBytes> plain(new RecordBytes());
  if (!compressed) {
    // An uncompressed payload is the plain data itself, so its size must equal the length the
    // index promises.
    if (piece.length != n) {
      *error = where + "the data record holds " + std::to_string(n) + " bytes, not " + std::to_string(piece.length);
      return false;
    }
    // The frame buffer becomes the record's buffer, and the offset makes data() skip the frame
    // header.
    plain->buffer = std::move(frame);
    plain->capacity = capacity;
    plain->offset = vsstream::kFrameHeaderSize;
    plain->length = n;
  } else {
    vsstream::CompressedData c;
    std::string why;
    if (!vsstream::DecodeCompressedData(payload, n, &c, &why)) {
      *error = where + "malformed compressed data record: " + why;
      return false;
    }
    // Checked before the output buffer is taken, so its size is one that both the index and the
    // record give.
    if (c.originalSize != piece.length) {
      *error = where + "the compressed data record gives " + std::to_string(c.originalSize) + " bytes, not " +
               std::to_string(piece.length);
      return false;
    }
    // Decompressed piece by piece into the record's own buffer: the frame
    // cannot give more than the original size the index and the record
    // agree on, and the compressed bytes stay in `frame` until it is done.
    plain->buffer = pool_->Take(c.originalSize, &plain->capacity);
    if (!plain->buffer) {
      *error = where + "cannot allocate " + std::to_string(c.originalSize) + " bytes for a decompressed record";
      return false;
    }
    // One inflater per thread keeps its zstd context; it writes straight
    // into the record's buffer.
    thread_local vsstream::DataInflater inflater;
    char* into = reinterpret_cast<char*>(plain->buffer.get());
    if (!inflater.BeginInto(c, into, &why)) {
      *error = where + "compressed data record: " + why;
      return false;
    }
    uint64_t produced = 0;
    while (!inflater.Done()) {
      const char* out = nullptr;
      size_t got = 0;
      if (!inflater.Next(&out, &got, &why)) {
        *error = where + "compressed data record: " + why;
        return false;
      }
      // produced never exceeds originalSize, so the subtraction cannot wrap. With an original size
      // of 100 and 60 produced, a further 41 is refused because only 40 remain.
      if (got > c.originalSize - produced) {
        *error = where + "compressed data record: the zstd frame decompresses to more than its original size";
        return false;
      }
      produced += got;  // BeginInto: the piece is already in place in `into`
    }
    // The loop refuses too much output; this catches a frame that ends early and would leave the
    // buffer's tail unwritten.
    if (produced != c.originalSize) {
      *error = where + "compressed data record: the zstd frame gives " + std::to_string(produced) + " bytes, not " +
               std::to_string(c.originalSize);
      return false;
    }
    // The compressed input is no longer needed, so its buffer can serve the next record. Error
    // returns above simply free it.
    pool_->Give(std::move(frame), capacity);
    plain->length = c.originalSize;
  }
  *bytes = Share(plain.release());
  return true;
}

bool IndexedStream::ReadPiece(const PieceEntry& piece, uint64_t from, void* buffer, size_t length,
                              std::string* error) const {
  // Written as a subtraction because from + length could wrap. For a piece of 100 bytes, 20 bytes
  // from 90 are refused since only 10 remain; 0 bytes from 100 pass.
  if (from > piece.length || length > piece.length - from) {
    *error = path_ + ": a read outside the record at offset " + std::to_string(piece.recordOffset);
    return false;
  }
  // Holes and incomplete pieces are settled here without touching the file; the two data kinds go
  // on to the cache.
  switch (piece.kind) {
    case kPieceHole:
      std::memset(buffer, 0, length);
      return true;
    case kPieceIncomplete:
      *error = path_ + ": offset " + std::to_string(piece.recordOffset) +
               ": the item of these bytes did not end complete in the stream";
      return false;
    case kPieceData:
    case kPieceCompressed:
      break;
    default:
      *error = path_ + ": the index names a piece of unknown kind";
      return false;
  }
  // A quick look first; LoadOnce looks again under its lock, as another thread may have stored the
  // record in between.
  Bytes bytes = Cached(piece.recordOffset);
  if (!bytes && !LoadOnce(piece, &bytes, error)) return false;
  // Copied without the cache lock: the local reference keeps the record alive even if it is
  // evicted meanwhile.
  std::memcpy(buffer, bytes->data() + from, length);
  return true;
}

}  // namespace streamsource
