// A stream's index file, read in place through a read-only mapping: the
// disks, the extents' pieces, the other items and their pieces, as the
// builder (StreamIndexBuilder.h) recorded them in one pass over the stream.
//
// Open checks the whole file before anything is read from it: the header's
// own checksum, the version, every section inside the file, the body's
// checksum, and the binding to the stream (StreamBinding): an index that
// fails any of these is refused with the reason, and the caller rebuilds
// it. Even a sound index is never trusted beyond that: every string and
// entry is bounds-checked when read, and every payload it points to is
// checked against its record's checksum by whoever reads the stream
// (IndexedStream.h).
//
// Memory: the mapping is of the file (pages the kernel reads and drops as
// it needs); nothing is copied into the heap. The object is immutable once
// open: any number of threads may read it at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/streamsource/StreamIndexFormat.h"

namespace streamsource {

// What ties an index to its stream: the stream's size, where its end record
// lies, the checksum fields of its start and end records, and its version.
struct StreamBinding {
  uint64_t streamSize = 0;
  uint64_t endOffset = 0;
  uint64_t endChecksum = 0;
  uint64_t startChecksum = 0;
  uint16_t versionMajor = 0;
  uint16_t versionMinor = 0;

  bool operator==(const StreamBinding& o) const {
    return streamSize == o.streamSize && endOffset == o.endOffset && endChecksum == o.endChecksum &&
           startChecksum == o.startChecksum && versionMajor == o.versionMajor && versionMinor == o.versionMinor;
  }
};

// Checks that the index's claims about the stream open as `streamFd` still
// hold: its size, a sound start record with that checksum and version, and
// a sound end record at `claimed.endOffset` that ends the stream, with that
// checksum. False with the reason otherwise.
[[nodiscard]] bool CheckBinding(int streamFd, const StreamBinding& claimed, std::string* why);

struct DiskEntry {
  std::string vm;
  std::string name;
  std::string baseChangeId;
  std::string changeId;
  uint64_t size = 0;
  uint64_t extentSize = 0;
  uint64_t startExtent = 1;
  uint64_t firstSpan = 0;
  uint64_t spanCount = 0;
  uint32_t flags = 0;
};

struct PieceEntry {
  uint64_t offset = 0;
  uint64_t length = 0;
  uint64_t recordOffset = 0;
  uint64_t payloadSize = 0;
  uint64_t checksum = 0;
  uint32_t kind = 0;
  uint64_t End() const { return offset + length; }  // checked at Open: no entry wraps
};

struct ItemEntry {
  std::string name;
  std::string linkTarget;
  uint64_t headerOffset = 0;
  uint64_t size = 0;
  uint64_t firstPiece = 0;
  uint64_t pieceCount = 0;
  uint64_t dataBytes = 0;
  int64_t mtimeSeconds = 0;
  uint32_t mtimeNanos = 0;
  uint32_t mode = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t headerKind = 0;
  uint32_t nodeType = 0;
  uint32_t flags = 0;
};

class StreamIndex {
 public:
  // Maps and checks the index at `indexPath` (opened without following a
  // link, regular files only) against the stream open as `streamFd`. Null
  // with the reason in *why when it is missing, damaged, cut, of another
  // version, or of another stream.
  static std::unique_ptr<StreamIndex> Open(const std::string& indexPath, int streamFd, std::string* why);
  ~StreamIndex();
  StreamIndex(const StreamIndex&) = delete;
  StreamIndex& operator=(const StreamIndex&) = delete;

  const StreamBinding& Binding() const { return binding_; }
  bool JobSucceeded() const { return jobSucceeded_; }

  uint64_t DiskCount() const { return disks_.count; }
  uint64_t SpanCount() const { return spans_.count; }
  uint64_t ItemCount() const { return items_.count; }
  uint64_t PieceCount() const { return pieces_.count; }
  // Entry `i` (below the count). A string reference that leaves the pool
  // (Open checks every entry's) reads as "".
  DiskEntry Disk(uint64_t i) const;
  PieceEntry Span(uint64_t i) const;
  ItemEntry Item(uint64_t i) const;
  PieceEntry Piece(uint64_t i) const;

  // The first span of disk entry `disk` whose end lies after `offset`
  // (binary search; the builder wrote each disk's spans in order), as an
  // index into the span section; disk.firstSpan + disk.spanCount when none.
  uint64_t FindSpan(const DiskEntry& disk, uint64_t offset) const;

 private:
  struct Section {
    uint64_t offset = 0;
    uint64_t count = 0;
  };
  StreamIndex() = default;
  [[nodiscard]] bool CheckEntries(std::string* why) const;
  std::string String(const unsigned char* ref) const;
  PieceEntry PieceAt(const Section& s, uint64_t i) const;

  const unsigned char* map_ = nullptr;
  size_t mapSize_ = 0;
  StreamBinding binding_;
  bool jobSucceeded_ = false;
  Section disks_, spans_, items_, pieces_;
  uint64_t stringsOffset_ = 0;
  uint64_t stringsSize_ = 0;
};

}  // namespace streamsource
