/*
 * Maps an index file, checks that it is whole and belongs to the given stream, and hands out its
 * entries as plain structs. StreamIndex::Open works from the outside in: file size, header, body
 * checksum, section bounds, then CheckEntries over the entries and CheckBinding against the stream
 * itself. Later steps rely on earlier ones, so their order matters. Afterwards Disk, Span, Item
 * and Piece decode an entry from the mapping by its number, and FindSpan searches a disk's spans
 * by offset. The mapping belongs to the object and ends with it.
 */
#include "platform/streamsource/StreamIndex.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/stream/FdIo.h"
#include "platform/stream/RecordChecksum.h"
#include "platform/stream/StreamFormat.h"

namespace streamsource {

using vsstream::PreadAll;

using vsstream::GetLE16;
using vsstream::GetLE32;
using vsstream::GetLE64;

namespace {

// A start record holds a few fields and a job token: anything larger is
// no start record of ours.
constexpr uint64_t kMaxStartPayload = 1u << 16;
// The end record's payload: a flag and four totals (a newer minor version
// may append fields).
constexpr uint64_t kMaxEndPayload = 1u << 16;

// Reads and checks the frame at `offset`: its header, a payload of at most
// `maxPayload` bytes and the checksum. Fills the type, payload and the
// checksum field.
bool ReadSmallFrame(int fd, uint64_t offset, uint64_t streamSize, uint64_t maxPayload, uint16_t* type,
                    std::vector<unsigned char>* payload, uint64_t* checksum) {
  unsigned char h[vsstream::kFrameHeaderSize];
  // The first test keeps streamSize - offset from wrapping; an offset claimed by an index may be
  // any number.
  if (offset > streamSize || streamSize - offset < sizeof(h) || !PreadAll(fd, h, sizeof(h), offset)) return false;
  if (std::memcmp(h, vsstream::kFrameMagic, 4) != 0 || vsstream::HeaderCheck(h) != GetLE32(h + 16)) return false;
  const uint64_t length = GetLE64(h + 8);
  // The length is bounded before the resize, so a wrong one cannot ask for a huge buffer. The
  // subtraction cannot wrap, as a whole header was found to fit.
  if (length > maxPayload || length > streamSize - offset - sizeof(h)) return false;
  payload->resize(static_cast<size_t>(length));
  if (length && !PreadAll(fd, payload->data(), payload->size(), offset + sizeof(h))) return false;
  *checksum = GetLE64(h + 24);
  // Payload and checksum are already filled when this fails, so callers may use them only after a
  // true return.
  if (vsstream::RecordChecksum(h, payload->data(), payload->size(), nullptr, 0) != *checksum) return false;
  *type = GetLE16(h + 4);
  return true;
}

}  // namespace

// Reads two small frames and none of the data between them, so the cost does not grow with the
// stream.
bool CheckBinding(int streamFd, const StreamBinding& claimed, std::string* why) {
  struct stat st;
  if (::fstat(streamFd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = "the stream is not a regular file";
    return false;
  }
  // Has to come first: claimed.streamSize bounds the frame reads below, and from here on it equals
  // the real size.
  if (static_cast<uint64_t>(st.st_size) != claimed.streamSize) {
    *why = "the stream has " + std::to_string(st.st_size) + " bytes, the index was made for one of " +
           std::to_string(claimed.streamSize);
    return false;
  }
  uint16_t type = 0;
  uint64_t checksum = 0;
  std::vector<unsigned char> payload;
  // Twelve bytes, because the version is read at payload offsets 8 and 10, two bytes each.
  if (!ReadSmallFrame(streamFd, 0, claimed.streamSize, kMaxStartPayload, &type, &payload, &checksum) ||
      type != vsstream::TypeCode(vsstream::RecordType::kStart) || payload.size() < 12) {
    *why = "the stream does not begin with a sound start record";
    return false;
  }
  if (checksum != claimed.startChecksum || GetLE16(payload.data() + 8) != claimed.versionMajor ||
      GetLE16(payload.data() + 10) != claimed.versionMinor) {
    *why = "the stream's start record is not the one the index was made from";
    return false;
  }
  // The end frame must finish exactly at the stream's last byte. ReadSmallFrame runs first and
  // finds the frame inside the stream, so the sum cannot wrap.
  if (!ReadSmallFrame(streamFd, claimed.endOffset, claimed.streamSize, kMaxEndPayload, &type, &payload, &checksum) ||
      type != vsstream::TypeCode(vsstream::RecordType::kEnd) ||
      claimed.endOffset + vsstream::kFrameHeaderSize + payload.size() != claimed.streamSize) {
    *why = "the stream has no sound end record where the index says it ends";
    return false;
  }
  if (checksum != claimed.endChecksum) {
    *why = "the stream's end record is not the one the index was made from";
    return false;
  }
  return true;
}

StreamIndex::~StreamIndex() {
  if (map_) ::munmap(const_cast<unsigned char*>(map_), mapSize_);
}

std::unique_ptr<StreamIndex> StreamIndex::Open(const std::string& indexPath, int streamFd, std::string* why) {
  // O_NONBLOCK lets a FIFO reach the regular-file test below, where it is refused, instead of
  // blocking here.
  int fd = ::open(indexPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *why = "cannot open " + indexPath + ": " + vsstream::ErrnoText(errno);
    return nullptr;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    *why = indexPath + " is not a regular file";
    return nullptr;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // The lower bound keeps the header reads below inside the mapping; the upper one is 2^46 bytes,
  // 64 TiB.
  if (size < kIndexHeaderSize || size > (uint64_t(1) << 46)) {
    ::close(fd);
    *why = indexPath + " is too short or too long to be an index (" + std::to_string(size) + " bytes)";
    return nullptr;
  }
  void* map = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
  // close may change errno, so mmap's value is saved first. The mapping stays valid after the
  // descriptor is closed.
  const int mapErrno = errno;
  ::close(fd);
  if (map == MAP_FAILED) {
    *why = "cannot map " + indexPath + ": " + vsstream::ErrnoText(mapErrno);
    return nullptr;
  }
  std::unique_ptr<StreamIndex> index(new StreamIndex());
  // From here on the destructor unmaps, so the failing returns below need no cleanup of their own.
  index->map_ = static_cast<const unsigned char*>(map);
  index->mapSize_ = static_cast<size_t>(size);
  const unsigned char* h = index->map_;
  auto fail = [&](const std::string& text) -> std::unique_ptr<StreamIndex> {
    *why = indexPath + ": " + text;
    return nullptr;
  };
  if (std::memcmp(h + header::kMagic, kIndexMagic, sizeof(kIndexMagic)) != 0) return fail("not an index file");
  // Covers the bytes in front of the checksum field. Apart from the magic, no header field is used
  // before this holds.
  if (XXH3_64bits(h, header::kHeaderChecksum) != GetLE64(h + header::kHeaderChecksum)) {
    return fail("the header's checksum does not match");
  }
  // The field places and entry sizes used below belong to kIndexVersion, so another version has to
  // stop here.
  if (GetLE32(h + header::kVersion) != kIndexVersion || GetLE32(h + header::kHeaderSize) != kIndexHeaderSize) {
    return fail("index version " + std::to_string(GetLE32(h + header::kVersion)) + ", this program reads " +
                std::to_string(kIndexVersion));
  }
  // Hashes everything after the header, so opening a large index costs one pass over the file.
  if (XXH3_64bits(h + kIndexHeaderSize, size - kIndexHeaderSize) != GetLE64(h + header::kBodyChecksum)) {
    return fail("the entries' checksum does not match (a damaged or cut index)");
  }
  // Every section inside the file, with checked arithmetic.
  struct {
    size_t field;
    size_t entrySize;
    Section* section;
  } sections[] = {{header::kDisks, kDiskEntrySize, &index->disks_},
                  {header::kSpans, kPieceEntrySize, &index->spans_},
                  {header::kItems, kItemEntrySize, &index->items_},
                  {header::kPieces, kPieceEntrySize, &index->pieces_}};
  for (const auto& s : sections) {
    const uint64_t offset = GetLE64(h + s.field);
    const uint64_t count = GetLE64(h + s.field + 8);
    // Dividing the room left avoids count * entrySize, which could wrap. In a file of 1000 bytes,
    // an offset of 900 and entries of 40 bytes leave room for 100 / 40 = 2 entries. An empty
    // section at the very end passes.
    if (offset < kIndexHeaderSize || offset > size || count > (size - offset) / s.entrySize) {
      return fail("a section lies outside the file");
    }
    s.section->offset = offset;
    s.section->count = count;
  }
  // The builder leaves this section empty; entries in it would be content that this reader passes
  // over in silence.
  if (GetLE64(h + header::kVolHeaders + 8) != 0) return fail("a section this version does not know is not empty");
  index->stringsOffset_ = GetLE64(h + header::kStrings);
  index->stringsSize_ = GetLE64(h + header::kStrings + 8);
  if (index->stringsOffset_ < kIndexHeaderSize || index->stringsOffset_ > size ||
      index->stringsSize_ > size - index->stringsOffset_) {
    return fail("the strings lie outside the file");
  }
  // Filled before CheckEntries, which measures the records against binding_.streamSize.
  StreamBinding& b = index->binding_;
  b.streamSize = GetLE64(h + header::kStreamSize);
  b.endOffset = GetLE64(h + header::kEndOffset);
  b.endChecksum = GetLE64(h + header::kEndChecksum);
  b.startChecksum = GetLE64(h + header::kStartChecksum);
  b.versionMajor = GetLE16(h + header::kStreamMajor);
  b.versionMinor = GetLE16(h + header::kStreamMinor);
  index->jobSucceeded_ = GetLE32(h + header::kJobSucceeded) == 1;
  if (!index->CheckEntries(why)) {
    *why = indexPath + ": " + *why;
    return nullptr;
  }
  std::string bindWhy;
  // Confirms that the claimed stream size, against which CheckEntries measured the pieces, is the
  // real one.
  if (!CheckBinding(streamFd, b, &bindWhy)) return fail("made for another stream: " + bindWhy);
  return index;
}

// The entries a reader relies on without looking again: strings inside the
// pool, pieces that do not wrap and lie inside the stream, each disk's
// spans inside the span section and in order, items' pieces inside theirs.
bool StreamIndex::CheckEntries(std::string* why) const {
  // A reference is two 64-bit numbers, offset and length. In a pool of 100 bytes, (90, 20) fails
  // because 20 is more than the 10 left, while (100, 0) passes.
  auto refOk = [this](const unsigned char* ref) {
    const uint64_t off = GetLE64(ref), len = GetLE64(ref + 8);
    return off <= stringsSize_ && len <= stringsSize_ - off;
  };
  auto pieceOk = [this](const PieceEntry& p) {
    // Keeps PieceEntry::End from wrapping; FindSpan and ReadLink use it unchecked.
    if (p.length > UINT64_MAX - p.offset) return false;
    // Takes the kinds as one run of numbers from kPieceData to kPieceIncomplete; a kind added
    // outside that run would be refused here.
    if (p.kind < kPieceData || p.kind > kPieceIncomplete) return false;
    // Marks a range without usable bytes, so its record fields are not tested.
    if (p.kind == kPieceIncomplete) return true;
    // The order counts: the first test keeps the subtraction from wrapping, the second the
    // addition.
    return p.recordOffset < binding_.streamSize && p.payloadSize <= vsstream::kMaxPayload &&
           p.payloadSize + vsstream::kFrameHeaderSize <= binding_.streamSize - p.recordOffset;
  };
  for (uint64_t i = 0; i < disks_.count; ++i) {
    const unsigned char* e = map_ + disks_.offset + i * kDiskEntrySize;
    for (size_t f : {disk::kVm, disk::kName, disk::kBaseChangeId, disk::kChangeId}) {
      if (!refOk(e + f)) return (*why = "disk entry " + std::to_string(i) + " names a string outside the pool"), false;
    }
    const uint64_t first = GetLE64(e + disk::kFirstSpan), count = GetLE64(e + disk::kSpanCount);
    // Compared by subtraction, so first + count in the loop below cannot wrap.
    if (first > spans_.count || count > spans_.count - first) {
      return (*why = "disk entry " + std::to_string(i) + " has spans outside the span section"), false;
    }
    uint64_t end = 0;
    for (uint64_t s = first; s < first + count; ++s) {
      const PieceEntry p = PieceAt(spans_, s);
      // Spans [0, 64) and [64, 128) pass; [32, 96) after [0, 64) fails, since 32 is below the end
      // of 64. FindSpan's binary search depends on this order.
      if (!pieceOk(p) || p.offset < end) {
        return (*why = "span " + std::to_string(s) + " is out of order or outside the stream"), false;
      }
      end = p.End();
    }
  }
  for (uint64_t i = 0; i < items_.count; ++i) {
    const unsigned char* e = map_ + items_.offset + i * kItemEntrySize;
    if (!refOk(e + item::kName) || !refOk(e + item::kLinkTarget)) {
      return (*why = "item entry " + std::to_string(i) + " names a string outside the pool"), false;
    }
    const uint64_t first = GetLE64(e + item::kFirstPiece), count = GetLE64(e + item::kPieceCount);
    // Checks just the range of numbers; the pieces themselves are checked in the loop below,
    // whether or not an item claims them.
    if (first > pieces_.count || count > pieces_.count - first) {
      return (*why = "item entry " + std::to_string(i) + " has pieces outside the piece section"), false;
    }
  }
  for (uint64_t i = 0; i < pieces_.count; ++i) {
    if (!pieceOk(PieceAt(pieces_, i))) return (*why = "piece " + std::to_string(i) + " lies outside the stream"), false;
  }
  return true;
}

std::string StreamIndex::String(const unsigned char* ref) const {
  const uint64_t off = GetLE64(ref), len = GetLE64(ref + 8);
  if (off > stringsSize_ || len > stringsSize_ - off) return std::string();
  // A copy, so entries stay valid after the index is gone.
  return std::string(reinterpret_cast<const char*>(map_ + stringsOffset_ + off), static_cast<size_t>(len));
}

// Gives a default entry for a number past the section. Fields are decoded from bytes and not
// through a struct cast, so entries need no alignment in the mapping.
PieceEntry StreamIndex::PieceAt(const Section& s, uint64_t i) const {
  PieceEntry p;
  if (i >= s.count) return p;
  const unsigned char* e = map_ + s.offset + i * kPieceEntrySize;
  p.offset = GetLE64(e + piece::kOffset);
  p.length = GetLE64(e + piece::kLength);
  p.recordOffset = GetLE64(e + piece::kRecordOffset);
  p.payloadSize = GetLE64(e + piece::kPayloadSize);
  p.checksum = GetLE64(e + piece::kChecksum);
  p.kind = GetLE32(e + piece::kKind);
  return p;
}

// Copies four strings per call; ReadLink avoids that cost by using the entry kept in its
// ChainLink.
DiskEntry StreamIndex::Disk(uint64_t i) const {
  DiskEntry d;
  if (i >= disks_.count) return d;
  const unsigned char* e = map_ + disks_.offset + i * kDiskEntrySize;
  d.vm = String(e + disk::kVm);
  d.name = String(e + disk::kName);
  d.baseChangeId = String(e + disk::kBaseChangeId);
  d.changeId = String(e + disk::kChangeId);
  d.size = GetLE64(e + disk::kSize);
  d.extentSize = GetLE64(e + disk::kExtentSize);
  d.startExtent = GetLE64(e + disk::kStartExtent);
  d.firstSpan = GetLE64(e + disk::kFirstSpan);
  d.spanCount = GetLE64(e + disk::kSpanCount);
  d.flags = GetLE32(e + disk::kFlags);
  return d;
}

PieceEntry StreamIndex::Span(uint64_t i) const { return PieceAt(spans_, i); }
PieceEntry StreamIndex::Piece(uint64_t i) const { return PieceAt(pieces_, i); }

ItemEntry StreamIndex::Item(uint64_t i) const {
  ItemEntry it;
  if (i >= items_.count) return it;
  const unsigned char* e = map_ + items_.offset + i * kItemEntrySize;
  it.name = String(e + item::kName);
  it.linkTarget = String(e + item::kLinkTarget);
  it.headerOffset = GetLE64(e + item::kHeaderOffset);
  it.size = GetLE64(e + item::kSize);
  it.firstPiece = GetLE64(e + item::kFirstPiece);
  it.pieceCount = GetLE64(e + item::kPieceCount);
  it.dataBytes = GetLE64(e + item::kDataBytes);
  // The builder stored the signed seconds as unsigned bits; casting back restores times before
  // 1970, for example 2^64 - 1 to -1.
  it.mtimeSeconds = static_cast<int64_t>(GetLE64(e + item::kMtimeSeconds));
  it.mtimeNanos = GetLE32(e + item::kMtimeNanos);
  it.mode = GetLE32(e + item::kMode);
  it.uid = GetLE32(e + item::kUid);
  it.gid = GetLE32(e + item::kGid);
  it.headerKind = GetLE32(e + item::kHeaderKind);
  it.nodeType = GetLE32(e + item::kNodeType);
  it.flags = GetLE32(e + item::kFlags);
  return it;
}

uint64_t StreamIndex::FindSpan(const DiskEntry& d, uint64_t offset) const {
  // Spans are sorted and do not overlap (CheckEntries), so their ends rise.
  uint64_t lo = d.firstSpan, hi = d.firstSpan + d.spanCount;
  // Example: spans [0, 64), [64, 128), [200, 264). Offset 64 gives the second, because a span
  // ending at 64 does not hold byte 64. Offset 150 gives the third, which starts later: the caller
  // sees a gap. Offset 300 gives the end of the run.
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (PieceAt(spans_, mid).End() <= offset) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

}  // namespace streamsource
