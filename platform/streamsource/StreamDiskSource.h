// One disk of a stream as a volume byte source, read through the stream's
// index, across its chain of incremental copies. This header and the two
// it includes (IndexedStream.h, platform/volumes/ByteSource.h) are all a
// user needs: the host's ls, dump and restore --include, and an NBD
// server's plugin.
//
// What a read gives, per byte of the disk:
//  - a data or compressed record of the disk's extents in this stream:
//    its bytes, checked against the record's checksum (a compressed one
//    decompressed whole, then kept in a small bounded cache);
//  - a hole record: zeros;
//  - a byte no extent of this stream holds: for a full copy, zeros (the
//    extent was not allocated); for the changes since a base (the disk
//    information's baseChangeId), the same byte of the base's disk, found
//    by change id among the streams of the StreamLibrary; a byte past the
//    base's size reads as zeros (the disk grew).
// A record that fails its checks, or an extent whose item did not end
// complete, fails the read of any range touching it, naming the stream and
// the record's offset; other ranges read on.
//
// Opening refuses, naming what is missing: a chain whose base is not among
// the library's streams ("the changes since change id X: no stream of the
// search holds that change id of disk D"), a disk whose extents the index
// marks out of order, a chain that loops or is longer than kMaxChainLinks,
// and the rest of a stopped copy (startExtent > 1), whose first extents are
// in the stopped stream, which no change id names.
//
// Thread safety: after Open, Size, Name and Chain are const, and Read may be
// called from any number of threads at once on one object (it keeps no
// position; the streams' caches are locked). One object per disk may be
// shared by all the threads of an NBD export.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/streamsource/IndexedStream.h"
#include "platform/util/ThreadAnnotations.h"
#include "platform/volumes/ByteSource.h"

namespace streamsource {

constexpr size_t kMaxChainLinks = 4096;

// The streams a chain may take its bases from: files named one by one
// (--base FILE) and the stream files of folders (--search DIR: every regular
// file of the folder that begins with a stream's start record; no
// subfolders, links not followed). Each is opened, and its index built, the
// first time a base is looked for in it. Safe to share between threads.
class StreamLibrary {
 public:
  void AddStream(const std::string& path);
  // Adds the streams of `dir` (sorted by name); false with the reason when
  // the folder cannot be read.
  [[nodiscard]] bool AddFolder(const std::string& dir, std::string* error);
  // A stream already open (the one being read) counts as one of the library.
  void AddOpen(std::shared_ptr<IndexedStream> stream);

  // The disk of VM `vm` whose disk-completed notice carries `changeId`: the
  // one named `diskName` when there is one, else the only disk of that VM
  // with that change id (a delta disk's base under its own name). False
  // when none; *notes gets the streams that could not be opened.
  [[nodiscard]] bool FindByChangeId(const std::string& vm, const std::string& diskName, const std::string& changeId,
                                    std::shared_ptr<IndexedStream>* stream, uint64_t* diskIndex,
                                    std::vector<std::string>* notes);
  // The paths added so far (for messages).
  std::vector<std::string> Paths() const;

 private:
  struct Slot {
    std::string path;
    std::shared_ptr<IndexedStream> stream;
    bool tried = false;
    std::string error;
  };
  std::mutex mutex_;
  std::vector<Slot> slots_ VS_GUARDED_BY(mutex_);
};

// True when `path` is a regular file (not followed if a link) that begins
// with a stream's start frame.
bool LooksLikeStream(const std::string& path);

struct ChainLink {
  std::shared_ptr<IndexedStream> stream;
  uint64_t diskIndex = 0;  // in stream->Index()
  DiskEntry disk;
};

class StreamDiskSource : public volumes::ByteSource {
 public:
  // Disk entry `diskIndex` of `stream`, with its bases from `library` (may
  // be null: then only a full copy opens). Null with the reason in *error.
  static std::unique_ptr<StreamDiskSource> Open(std::shared_ptr<IndexedStream> stream, uint64_t diskIndex,
                                                StreamLibrary* library, std::string* error);

  uint64_t Size() const override { return size_; }
  [[nodiscard]] bool Read(uint64_t offset, void* buffer, size_t length, std::string* error) override;
  std::string Name() const override { return name_; }
  // The links read, the disk's own stream first, its full copy last.
  const std::vector<ChainLink>& Chain() const { return chain_; }

 private:
  StreamDiskSource() = default;
  [[nodiscard]] bool ReadLink(size_t link, uint64_t offset, char* buffer, uint64_t length, std::string* error) const;

  std::vector<ChainLink> chain_;
  uint64_t size_ = 0;
  std::string name_;
};

}  // namespace streamsource
