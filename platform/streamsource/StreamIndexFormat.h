// The byte layout of a stream's index file (docs/stream-format.md, "The
// index file"): a fixed header, then five sections of fixed-size entries and
// one pool of strings. Shared by the builder, which writes it, and
// StreamIndex, which reads it through mmap; change both with the document.
//
// Every integer is little-endian. The header binds the index to the one
// stream it describes (its size, the checksums of its start and end
// records, its format version) and carries checksums of itself and of
// everything after it, so an index that was damaged, cut, or made for
// another stream is found and rebuilt, never read.
#pragma once

#include <cstddef>
#include <cstdint>

namespace streamsource {

constexpr char kIndexMagic[8] = {'V', 'S', 'S', 'I', 'N', 'D', 'E', 'X'};
// Raised whenever the layout or the meaning of a field changes: an index of
// another version is rebuilt.
constexpr uint32_t kIndexVersion = 1;
constexpr size_t kIndexHeaderSize = 168;

// Header fields, by offset.
namespace header {
constexpr size_t kMagic = 0;           // 8: kIndexMagic
constexpr size_t kVersion = 8;         // 4: kIndexVersion
constexpr size_t kHeaderSize = 12;     // 4: kIndexHeaderSize
constexpr size_t kStreamSize = 16;     // 8: bytes of the stream
constexpr size_t kEndOffset = 24;      // 8: offset of the stream's end record
constexpr size_t kEndChecksum = 32;    // 8: the end record's checksum field
constexpr size_t kStartChecksum = 40;  // 8: the start record's checksum field (covers identity and set mark)
constexpr size_t kStreamMajor = 48;    // 2
constexpr size_t kStreamMinor = 50;    // 2
constexpr size_t kJobSucceeded = 52;   // 4: 1 when the end record says the job succeeded
// Then five (offset, count) pairs from 56 and the strings' (offset, size).
constexpr size_t kDisks = 56;
constexpr size_t kSpans = 72;
constexpr size_t kItems = 88;
constexpr size_t kPieces = 104;
constexpr size_t kVolHeaders = 120;  // reserved: count 0 in version 1
constexpr size_t kStrings = 136;
constexpr size_t kBodyChecksum = 152;    // 8: XXH3_64bits of bytes [kIndexHeaderSize, end of file)
constexpr size_t kHeaderChecksum = 160;  // 8: XXH3_64bits of bytes [0, 160)
}  // namespace header

// A string of the pool: offset from the pool's start and length.
constexpr size_t kStringRefSize = 16;

// One disk of the stream (a disk information record or a disk container).
constexpr size_t kDiskEntrySize = 112;
namespace disk {
constexpr size_t kVm = 0;             // string
constexpr size_t kName = 16;          // string
constexpr size_t kBaseChangeId = 32;  // string: "" for a full copy
constexpr size_t kChangeId = 48;      // string: its disk-completed notice's change id ("" when none)
constexpr size_t kSize = 64;          // 8
constexpr size_t kExtentSize = 72;    // 8
constexpr size_t kStartExtent = 80;   // 8
constexpr size_t kFirstSpan = 88;     // 8
constexpr size_t kSpanCount = 96;     // 8
constexpr size_t kFlags = 104;        // 4: DiskFlag bits
}  // namespace disk

enum DiskFlag : uint32_t {
  kDiskCopyKnown = 1,     // the disk information gave the copy's kind (format 1.1)
  kDiskCompleted = 2,     // a disk-completed notice came for it
  kDiskHasContainer = 4,  // a container item gave its size and extent size
  kDiskUnordered = 8,     // its extents were not in ascending, non-overlapping order
};

// A piece of an item: one data, compressed data or hole record. In the span
// section the pieces of a disk's extents, `offset` being the byte of the
// disk; in the piece section those of the other items, `offset` being the
// byte of the item.
constexpr size_t kPieceEntrySize = 48;
namespace piece {
constexpr size_t kOffset = 0;         // 8
constexpr size_t kLength = 8;         // 8: plain bytes it gives
constexpr size_t kRecordOffset = 16;  // 8: the record's frame (for kPieceIncomplete: the item header's)
constexpr size_t kPayloadSize = 24;   // 8: the frame's payload length
constexpr size_t kChecksum = 32;      // 8: the frame's checksum field
constexpr size_t kKind = 40;          // 4: PieceKind
}  // namespace piece

enum PieceKind : uint32_t {
  kPieceData = 1,
  kPieceCompressed = 2,
  kPieceHole = 3,
  // The range of an extent whose item did not end complete: reading it is an
  // error, it is not taken from a base.
  kPieceIncomplete = 4,
};

// An item other than an extent: VM header, disk container, configuration
// file, folder-disk container and node, file entry.
constexpr size_t kItemEntrySize = 112;
namespace item {
constexpr size_t kName = 0;           // string: the item's name
constexpr size_t kLinkTarget = 16;    // string: a file entry's link target
constexpr size_t kHeaderOffset = 32;  // 8
constexpr size_t kSize = 40;          // 8: the header's size
constexpr size_t kFirstPiece = 48;    // 8
constexpr size_t kPieceCount = 56;    // 8
constexpr size_t kDataBytes = 64;     // 8: the pieces' plain bytes
constexpr size_t kMtimeSeconds = 72;  // 8 (signed)
constexpr size_t kMtimeNanos = 80;    // 4
constexpr size_t kMode = 84;          // 4: permission bits
constexpr size_t kUid = 88;           // 4
constexpr size_t kGid = 92;           // 4
constexpr size_t kHeaderKind = 96;    // 4: ItemHeaderKind
constexpr size_t kNodeType = 100;     // 4: 1 file, 2 folder, 3 link; 0 when the header has none
constexpr size_t kFlags = 104;        // 4: ItemFlag bits
}  // namespace item

enum ItemHeaderKind : uint32_t { kItemFileHeader = 1, kItemCollection = 2, kItemFileEntry = 3 };
enum ItemFlag : uint32_t {
  kItemP4 = 1,        // the file header's p4: a VM header or a disk container
  kItemComplete = 2,  // ended with a complete end-of-file record
};

}  // namespace streamsource
