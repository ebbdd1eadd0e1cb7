/*
 * Builds the index of a stream in one forward pass, without keeping the stream's data.
 * Builder::Run calls Frame in a loop; Frame checks the record at offset_, moves offset_ on and
 * updates the totals, a disk or the open item. OnItemHeader opens item_, AddPiece adds the ranges
 * its records cover, and EndItem writes the outcome to section files. Placed disk extents become
 * spans, other items become entries with pieces. After the end record Run adds the disk table and
 * joins the sections into the index file. A Builder serves one Run, as its state is not reset.
 */
#include "platform/streamsource/StreamIndexBuilder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <vector>

#include "platform/stream/FdIo.h"
#include "platform/stream/RecordChecksum.h"
#include "platform/stream/RecordCodec.h"
#include "platform/stream/StreamFormat.h"
#include "platform/streamsource/IndexFileWriter.h"
#include "platform/streamsource/StreamIndexFormat.h"

namespace streamsource {

using vsstream::GetLE64;
using vsstream::PutLE32;
using vsstream::PutLE64;
using vsstream::RecordType;
using vsstream::TypeCode;

namespace {

// Small enough that stepping over a large data record does not read it
// anyway; large enough that small records cost few reads.
constexpr size_t kReadChunk = 64u << 10;

// Reads the stream front to back with pread, a chunk at a time, stepping
// over what the caller does not need.
class ForwardReader {
 public:
  ForwardReader(int fd, uint64_t size) : fd_(fd), size_(size), buffer_(new unsigned char[kReadChunk]) {}
  // Makes bytes [offset, offset + n) available (n at most the chunk, or a
  // payload up to the format's limit, read into a buffer of its own).
  const unsigned char* Get(uint64_t offset, size_t n, std::string* why) {
    // A hit needs the whole range inside the chunk; the tests are ordered so that neither
    // subtraction wraps. The pointer returned holds until the next Get, which may refill the
    // buffer.
    if (offset >= start_ && offset - start_ <= have_ && have_ - (offset - start_) >= n) {
      return buffer_.get() + (offset - start_);
    }
    unsigned char* target = buffer_.get();
    size_t room = kReadChunk;
    if (n > kReadChunk) {
      // The large buffer grows when needed and is then reused, so a run of big records does not
      // allocate each time.
      if (bigSize_ < n) {
        big_.reset(new (std::nothrow) unsigned char[n]);
        bigSize_ = big_ ? n : 0;
      }
      if (!big_) return (*why = "cannot allocate " + std::to_string(n) + " bytes"), nullptr;
      target = big_.get();
      room = n;
    }
    const uint64_t left = size_ - offset;
    // Near the end less than a chunk is left: at offset 90000 of 100000 bytes it asks for 10000,
    // not 65536. The caller must keep offset within size_, or left would wrap.
    const size_t want = static_cast<size_t>(left < room ? left : room);
    size_t got = 0;
    // pread may return fewer bytes than asked, or be interrupted, so the read is repeated until
    // the range is full or the file ends.
    while (got < want) {
      ssize_t r = ::pread(fd_, target + got, want - got, static_cast<off_t>(offset + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return (*why = "read failed: " + vsstream::ErrnoText(errno)), nullptr;
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    bytesRead_ += got;
    if (got < n) return (*why = "the stream ends early (it changed while it was read)"), nullptr;
    // A large read is not remembered as the chunk, so start_ and have_ go on describing buffer_.
    if (target == buffer_.get()) {
      start_ = offset;
      have_ = got;
    }
    return target;
  }
  uint64_t BytesRead() const { return bytesRead_; }

 private:
  int fd_;
  uint64_t size_;
  std::unique_ptr<unsigned char[]> buffer_;
  std::unique_ptr<unsigned char[]> big_;
  size_t bigSize_ = 0;
  uint64_t start_ = 0;
  size_t have_ = 0;
  uint64_t bytesRead_ = 0;
};

// What is known of one disk so far. Its facts arrive in several records, so it stays in memory
// until the stream has ended, when Run writes it out.
struct DiskState {
  std::string vm, name, baseChangeId, changeId;
  uint64_t size = 0, extentSize = 0, startExtent = 1;
  // firstSpan and spanCount are entries of the span section; spansEnd is a byte offset on the
  // disk, just after the last extent written.
  uint64_t firstSpan = 0, spanCount = 0, spansEnd = 0;
  bool hasSpans = false;
  uint32_t flags = 0;
};

// The one item being read; items do not nest, so a single object is enough. Assigning a fresh
// OpenItem closes it.
struct OpenItem {
  bool open = false;
  bool extent = false;
  bool damaged = false;  // a compressed record failed its checksum
  // Not owned: points into Builder::disks_, and is set for placed extents alone.
  DiskState* disk = nullptr;
  uint64_t extentStart = 0;  // the extent's first byte on its disk
  uint64_t headerOffset = 0;
  uint64_t position = 0;             // plain bytes so far
  std::vector<unsigned char> entry;  // the item entry, for the other items
  uint64_t firstPiece = 0;
  std::vector<unsigned char> pieces;  // an extent's, until it ends
};

// The levels of an item name "\a\b\c"; empty when it has no such shape.
std::vector<std::string> Levels(const std::string& name) {
  std::vector<std::string> out;
  if (name.empty() || name[0] != '\\') return out;
  size_t at = 1;
  while (true) {
    const size_t next = name.find('\\', at);
    out.push_back(name.substr(at, next == std::string::npos ? std::string::npos : next - at));
    // An empty level spoils the whole name: "\a\\b" and "\a\" both give an empty list.
    if (out.back().empty()) return {};
    if (next == std::string::npos) return out;
    at = next + 1;
  }
}

// "Extent12" -> 12; refuses no digits, leading zeros, 0 and overflow.
bool ExtentNumber(const std::string& level, uint64_t* number) {
  // Seven characters are the six of "Extent" and one digit. Refusing a leading 0 gives each number
  // a single spelling.
  if (level.size() < 7 || level.compare(0, 6, "Extent") != 0 || level[6] == '0') return false;
  uint64_t v = 0;
  for (size_t i = 6; i < level.size(); ++i) {
    if (level[i] < '0' || level[i] > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(level[i] - '0');
    // Tested before multiplying, so v cannot wrap. With v at 1844674407370955161 a next digit of 5
    // gives exactly UINT64_MAX and passes; a 6 lowers the quotient to 1844674407370955160 and is
    // refused.
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *number = v;
  return v > 0;
}

class Builder {
 public:
  Builder(int fd, uint64_t size, std::string name) : reader_(fd, size), size_(size), name_(std::move(name)) {}

  bool Run(const std::string& indexPath, const std::atomic<bool>* stop, BuildResult* result, std::string* why);

 private:
  bool Fail(uint64_t offset, const std::string& text) {
    // The message is built in full before it is assigned, so text may be why_ itself, as it is
    // when ForwardReader failed.
    why_ = name_ + ": offset " + std::to_string(offset) + ": " + text + "; the index cannot be built";
    return false;
  }
  bool Frame(uint64_t offset, bool* ended);
  bool OnItemHeader(uint64_t offset, uint16_t type, const unsigned char* p, size_t n);
  bool AddPiece(uint64_t offset, uint64_t length, uint64_t payloadSize, uint64_t checksum, uint32_t kind);
  bool EndItem(bool complete);
  bool AddString(const std::string& s, unsigned char* ref);
  DiskState* DiskFor(const std::string& vm, const std::string& name);
  bool Emit(SectionFile* file, const std::vector<unsigned char>& bytes) {
    return file->Append(bytes.data(), bytes.size(), &why_);
  }

  ForwardReader reader_;
  uint64_t size_;
  std::string name_;
  std::string why_;
  bool started_ = false;
  bool newer_ = false;  // a newer minor version: fields may follow the known ones
  uint16_t major_ = 0, minor_ = 0;
  uint64_t startChecksum_ = 0, endChecksum_ = 0, endOffset_ = 0;
  bool jobSucceeded_ = false;
  // Running totals over the stream, compared with those of the end record. items_ counts extents
  // too, unlike itemCount_.
  uint64_t records_ = 0, items_ = 0, dataBytes_ = 0, holeBytes_ = 0;
  std::map<std::pair<std::string, std::string>, size_t> diskByName_;
  // Held by pointer, so a DiskState* in item_ or spanOwner_ stays valid when the vector grows. The
  // order here becomes the order of the disk table.
  std::vector<std::unique_ptr<DiskState>> disks_;
  DiskState* spanOwner_ = nullptr;  // the disk whose spans were written last
  OpenItem item_;
  SectionFile spans_, items_file_, pieces_, strings_;
  uint64_t spanCount_ = 0, itemCount_ = 0, pieceCount_ = 0;
  uint64_t offset_ = 0;  // of the next frame
};

bool Builder::AddString(const std::string& s, unsigned char* ref) {
  // Size before the append is where the string will start: "abc" added to a pool of 10 bytes gets
  // the reference (10, 3).
  PutLE64(ref, strings_.Size());
  PutLE64(ref + 8, s.size());
  return strings_.Append(s.data(), s.size(), &why_);
}

DiskState* Builder::DiskFor(const std::string& vm, const std::string& name) {
  auto key = std::make_pair(vm, name);
  auto it = diskByName_.find(key);
  if (it != diskByName_.end()) return disks_[it->second].get();
  // Null at the limit, which callers turn into a failed build. The limit bounds the memory held
  // until the end of the stream.
  if (disks_.size() >= kMaxIndexedDisks) return nullptr;
  disks_.emplace_back(new DiskState());
  disks_.back()->vm = vm;
  disks_.back()->name = name;
  diskByName_[key] = disks_.size() - 1;
  return disks_.back().get();
}

bool Builder::OnItemHeader(uint64_t offset, uint16_t type, const unsigned char* p, size_t n) {
  std::string fieldWhy;
  item_ = OpenItem();
  item_.open = true;
  item_.headerOffset = offset;
  // Zeroed, so fields that a header type does not carry read as 0.
  item_.entry.assign(kItemEntrySize, 0);
  unsigned char* e = item_.entry.data();
  PutLE64(e + item::kHeaderOffset, offset);
  std::string name, linkTarget;
  if (type == TypeCode(RecordType::kFileHeader)) {
    vsstream::FileHeader h;
    if (!vsstream::DecodeFileHeader(p, n, newer_, &h, &fieldWhy))
      return Fail(offset, "malformed file header record: " + fieldWhy);
    name = h.name;
    PutLE64(e + item::kSize, h.size);
    PutLE32(e + item::kHeaderKind, kItemFileHeader);
    PutLE32(e + item::kFlags, h.p4 ? uint32_t(kItemP4) : 0u);
    const std::vector<std::string> levels = Levels(h.name);
    uint64_t number = 0;
    // A two-level name with h.p4 set gives its disk the geometry by which later extents are
    // placed. It goes on to be written as an item of its own as well.
    if (levels.size() == 2 && h.p4) {
      DiskState* d = DiskFor(levels[0], levels[1]);
      if (!d) return Fail(offset, "more than " + std::to_string(kMaxIndexedDisks) + " disks");
      d->size = h.size;
      d->extentSize = h.p8;
      // Tells a later disk info record to leave this size and extent size alone.
      d->flags |= kDiskHasContainer;
    } else if (levels.size() == 3 && !h.p4 && ExtentNumber(levels[2], &number)) {
      // Looked up without DiskFor, so an extent name cannot create a disk.
      auto it = diskByName_.find(std::make_pair(levels[0], levels[1]));
      DiskState* d = it == diskByName_.end() ? nullptr : disks_[it->second].get();
      // Placed only with a geometry that holds it; an extent that does not
      // fit is kept as an item of its own, which no disk reads.
      if (d && d->extentSize > 0 && number - 1 <= UINT64_MAX / d->extentSize && h.size <= d->extentSize) {
        const uint64_t start = (number - 1) * d->extentSize;
        if (start <= d->size && h.size <= d->size - start) {
          item_.extent = true;
          item_.disk = d;
          item_.extentStart = start;
          // Leaves before the strings and pieces are touched: an extent gets no item entry, and
          // its entry buffer just keeps its size for AddPiece and EndItem.
          return true;
        }
      }
    }
  } else if (type == TypeCode(RecordType::kFCFileHeader)) {
    vsstream::FCFileHeader h;
    if (!vsstream::DecodeFCFileHeader(p, n, newer_, &h, &fieldWhy)) {
      return Fail(offset, "malformed file-collection header record: " + fieldWhy);
    }
    name = h.name;
    PutLE64(e + item::kSize, h.size);
    PutLE32(e + item::kHeaderKind, kItemCollection);
    // Values outside 1 to 3 are stored as 0.
    PutLE32(e + item::kNodeType, h.p3 >= 1 && h.p3 <= 3 ? static_cast<uint32_t>(h.p3) : 0);
    PutLE64(e + item::kMtimeSeconds, h.p9);
    PutLE32(e + item::kMode, static_cast<uint32_t>(h.attributes[0] & 07777));
    PutLE32(e + item::kUid, static_cast<uint32_t>(h.attributes[1]));
    PutLE32(e + item::kGid, static_cast<uint32_t>(h.attributes[2]));
    // A value of a full second or more is no fraction of one and is stored as 0.
    PutLE32(e + item::kMtimeNanos, static_cast<uint32_t>(h.attributes[3] < 1000000000 ? h.attributes[3] : 0));
  } else {
    vsstream::FileEntryHeader h;
    if (!vsstream::DecodeFileEntry(p, n, newer_, &h, &fieldWhy))
      return Fail(offset, "malformed file entry record: " + fieldWhy);
    name = h.name;
    linkTarget = h.linkTarget;
    PutLE64(e + item::kSize, h.size);
    PutLE32(e + item::kHeaderKind, kItemFileEntry);
    PutLE32(e + item::kNodeType, static_cast<uint32_t>(h.kind));
    PutLE64(e + item::kMtimeSeconds, static_cast<uint64_t>(h.mtimeSeconds));
    PutLE32(e + item::kMtimeNanos, h.mtimeNanoseconds);
    PutLE32(e + item::kMode, h.mode);
    PutLE32(e + item::kUid, h.uid);
    PutLE32(e + item::kGid, h.gid);
  }
  if (!AddString(name, e + item::kName) || !AddString(linkTarget, e + item::kLinkTarget)) return false;
  // Pieces of such an item go to the section as they arrive, and one item is open at a time, so
  // they form one run starting here.
  item_.firstPiece = pieceCount_;
  PutLE64(e + item::kFirstPiece, pieceCount_);
  return true;
}

bool Builder::AddPiece(uint64_t offset, uint64_t length, uint64_t payloadSize, uint64_t checksum, uint32_t kind) {
  // Once an item is damaged, position no longer tells where later bytes belong, so they are
  // dropped. An empty record needs no entry.
  if (item_.damaged || length == 0) return true;
  if (length > UINT64_MAX - item_.position) return Fail(offset, "the item holds more than 2^64 bytes");
  unsigned char e[kPieceEntrySize] = {};
  PutLE64(e + piece::kLength, length);
  PutLE64(e + piece::kRecordOffset, offset);
  PutLE64(e + piece::kPayloadSize, payloadSize);
  PutLE64(e + piece::kChecksum, checksum);
  PutLE32(e + piece::kKind, kind);
  if (item_.extent) {
    // An extent holds at most its size: more would reach the next extent.
    const uint64_t itemSize = GetLE64(item_.entry.data() + item::kSize);
    // With an item size of 1000 and 900 bytes placed, a record of 200 would reach 1100. The extent
    // is marked damaged and the build goes on; EndItem then records it as incomplete.
    if (item_.position + length > itemSize) {
      item_.damaged = true;
      return true;
    }
    // An extent's pieces carry offsets on the disk; those of other items, below, carry offsets
    // within the item.
    PutLE64(e + piece::kOffset, item_.extentStart + item_.position);
    if (item_.pieces.size() / kPieceEntrySize >= kMaxPiecesPerExtent) {
      return Fail(offset, "an extent of more than " + std::to_string(kMaxPiecesPerExtent) + " records");
    }
    // Held back until the item ends, because only then is it known whether these pieces stand or
    // one incomplete span replaces them. The limit above bounds this buffer.
    item_.pieces.insert(item_.pieces.end(), e, e + kPieceEntrySize);
  } else {
    PutLE64(e + piece::kOffset, item_.position);
    if (!pieces_.Append(e, sizeof(e), &why_)) return false;
    ++pieceCount_;
  }
  item_.position += length;
  return true;
}

bool Builder::EndItem(bool complete) {
  if (!item_.open) return true;
  const bool whole = complete && !item_.damaged;
  if (item_.extent) {
    DiskState* d = item_.disk;
    const uint64_t itemSize = GetLE64(item_.entry.data() + item::kSize);
    std::vector<unsigned char> out;
    if (whole) {
      out = item_.pieces;
      // An extent that ended short of its size: the rest is zeros, as a
      // restore into a new image gives them.
      if (item_.position < itemSize) {
        // Example: an extent at 2000 of size 1000 that ended after 600 bytes gets a hole from 2600
        // to 3000. Left as a gap, the range would be read from the base in an incremental copy.
        unsigned char e[kPieceEntrySize] = {};
        PutLE64(e + piece::kOffset, item_.extentStart + item_.position);
        PutLE64(e + piece::kLength, itemSize - item_.position);
        PutLE64(e + piece::kRecordOffset, item_.headerOffset);
        PutLE32(e + piece::kKind, kPieceHole);
        out.insert(out.end(), e, e + kPieceEntrySize);
      }
    } else if (itemSize > 0) {
      // One span over the whole extent, so the range counts as held by this stream and ReadLink
      // does not fill it from a base or with zeros.
      unsigned char e[kPieceEntrySize] = {};
      PutLE64(e + piece::kOffset, item_.extentStart);
      PutLE64(e + piece::kLength, itemSize);
      PutLE64(e + piece::kRecordOffset, item_.headerOffset);
      PutLE32(e + piece::kKind, kPieceIncomplete);
      out.assign(e, e + kPieceEntrySize);
    }
    // A disk's spans must be one run, in ascending order: another disk's in
    // between, or an extent before the last, and the disk is not read.
    if (!out.empty() && !(d->flags & kDiskUnordered)) {
      // Example: extents of disk A, then one of disk B, then A again. The spans of A would no
      // longer be one run, so A is marked unordered while B stays readable. Skipping extents is
      // fine as long as the start does not fall below spansEnd.
      const bool continues = !d->hasSpans || (spanOwner_ == d && item_.extentStart >= d->spansEnd);
      if (!continues) {
        // The spans written before stay and are still in order, so the index passes CheckEntries;
        // StreamDiskSource::Open refuses the disk by this flag.
        d->flags |= kDiskUnordered;
      } else {
        // Taken before spanCount_ moves on, so it is the number of the first entry about to be
        // written.
        if (!d->hasSpans) d->firstSpan = spanCount_;
        d->hasSpans = true;
        if (!Emit(&spans_, out)) return false;
        const uint64_t n = out.size() / kPieceEntrySize;
        spanCount_ += n;
        d->spanCount += n;
        d->spansEnd = item_.extentStart + itemSize;
        spanOwner_ = d;
      }
    }
  } else {
    unsigned char* e = item_.entry.data();
    PutLE64(e + item::kPieceCount, pieceCount_ - item_.firstPiece);
    PutLE64(e + item::kDataBytes, item_.position);
    // Added to the flags OnItemHeader set. Without it the entry still lists the pieces that were
    // placed.
    if (whole) PutLE32(e + item::kFlags, vsstream::GetLE32(e + item::kFlags) | kItemComplete);
    if (!Emit(&items_file_, item_.entry)) return false;
    ++itemCount_;
  }
  item_ = OpenItem();
  return true;
}

bool Builder::Frame(uint64_t offset, bool* ended) {
  if (offset == size_) {
    return Fail(offset,
                started_ ? "the stream ends without an end record (cut stream)" : "empty stream: no start record");
  }
  // Cannot wrap: Frame is called with the end of a record that was found to fit, so offset is at
  // most size_.
  if (size_ - offset < vsstream::kFrameHeaderSize) return Fail(offset, "the stream is cut inside a record header");
  const unsigned char* h = reader_.Get(offset, vsstream::kFrameHeaderSize, &why_);
  if (!h) return Fail(offset, why_);
  if (std::memcmp(h, vsstream::kFrameMagic, 4) != 0) return Fail(offset, "no record starts here (bad frame magic)");
  if (vsstream::HeaderCheck(h) != vsstream::GetLE32(h + 16)) return Fail(offset, "record header checksum mismatch");
  const uint16_t type = vsstream::GetLE16(h + 4);
  const uint64_t length = GetLE64(h + 8);
  const uint64_t checksum = GetLE64(h + 24);
  const std::string typeName = vsstream::TypeName(type);
  if (!vsstream::IsKnownType(type)) return Fail(offset, "unknown record type " + typeName);
  if (vsstream::GetLE16(h + 6) != 0 || vsstream::GetLE32(h + 20) != 0) {
    return Fail(offset, "unknown flags or reserved bytes in " + typeName + " record");
  }
  if (length > vsstream::kMaxPayload) return Fail(offset, typeName + " record claims too many payload bytes");
  // Checked after the header was found to fit, so the subtraction holds, and next can be at most
  // size_.
  if (length > size_ - offset - vsstream::kFrameHeaderSize)
    return Fail(offset, "the stream is cut inside a " + typeName + " record");
  const uint64_t next = offset + vsstream::kFrameHeaderSize + length;
  if (!started_ && type != TypeCode(RecordType::kStart))
    return Fail(offset, "the stream does not begin with a start record");
  if (started_ && type == TypeCode(RecordType::kStart)) return Fail(offset, "a second start record");
  const bool body = vsstream::IsItemBodyType(type);
  if (body && !item_.open) return Fail(offset, typeName + " record outside an item");
  // An identity record may stand between the records of an item; another non-body record there
  // means the item was never ended.
  if (!body && item_.open && type != TypeCode(RecordType::kIdentity)) {
    return Fail(offset, typeName + " record inside an item without its end-of-file record");
  }

  if (type == TypeCode(RecordType::kData)) {
    // Stepped over: checked when it is read through the index.
    if (length > UINT64_MAX - dataBytes_) return Fail(offset, "the data records add up to more than 2^64 bytes");
    dataBytes_ += length;
    ++records_;
    *ended = false;
    // The payload is not read; its checksum goes into the piece for the reader to compare. A data
    // record of 1 MiB thus costs at most one chunk read. offset_ moves on only if the piece was
    // added.
    return AddPiece(offset, length, length, checksum, kPieceData) && (offset_ = next, true);
  }
  // Fetches the header again with the payload, since the checksum covers both and this Get may
  // refill the buffer h points into. type, length and checksum were copied out before.
  const unsigned char* whole = reader_.Get(offset, static_cast<size_t>(vsstream::kFrameHeaderSize + length), &why_);
  if (!whole) return Fail(offset, why_);
  const unsigned char* p = whole + vsstream::kFrameHeaderSize;
  const size_t n = static_cast<size_t>(length);
  const bool sound = vsstream::RecordChecksum(whole, p, n, nullptr, 0) == checksum;
  std::string fieldWhy;
  if (type == TypeCode(RecordType::kCompressedData)) {
    if (major_ < vsstream::kCompressedVersionMajor)
      return Fail(offset, "compressed data record in a stream of version 1.x");
    vsstream::CompressedData c;
    ++records_;
    // Its original size is needed to place what follows: a damaged record
    // leaves the rest of its item unplaced, and the item fails when read.
    if (!sound || !vsstream::DecodeCompressedData(p, n, &c, &fieldWhy)) {
      item_.damaged = true;
      *ended = false;
      offset_ = next;
      return true;
    }
    if (c.originalSize > UINT64_MAX - dataBytes_)
      return Fail(offset, "the data records add up to more than 2^64 bytes");
    dataBytes_ += c.originalSize;
    *ended = false;
    offset_ = next;
    // A piece's length is in plain bytes: a payload of 307200 bytes that unpacks to 1048576
    // advances the item by 1048576, while payloadSize stays 307200.
    return AddPiece(offset, c.originalSize, length, checksum, kPieceCompressed);
  }
  if (!sound) return Fail(offset, "checksum mismatch in " + typeName + " record");
  offset_ = next;
  *ended = false;
  switch (static_cast<RecordType>(type)) {
    case RecordType::kStart: {
      vsstream::StartInfo s;
      if (!vsstream::DecodeStart(p, n, &s, &fieldWhy)) return Fail(offset, fieldWhy);
      started_ = true;
      major_ = s.versionMajor;
      minor_ = s.versionMinor;
      // Passed to the decoders, so that records of a later minor version may carry further fields.
      newer_ = minor_ > vsstream::kVersionMinor;
      startChecksum_ = checksum;
      break;
    }
    case RecordType::kEnd: {
      vsstream::EndInfo e;
      if (!vsstream::DecodeEnd(p, n, newer_, &e, &fieldWhy)) return Fail(offset, "malformed end record: " + fieldWhy);
      // These totals do not count the end record itself, which returns before records_ is raised.
      // They catch whole records that are absent though the remaining ones are sound.
      if (e.records != records_ || e.items != items_ || e.dataBytes != dataBytes_ || e.holeBytes != holeBytes_) {
        return Fail(offset, "the end record's totals do not match the stream (records are missing)");
      }
      if (next != size_) return Fail(next, "unexpected bytes after the end record");
      // Becomes part of the binding: CheckBinding later expects a sound end record at this offset
      // with this checksum.
      endOffset_ = offset;
      endChecksum_ = checksum;
      jobSucceeded_ = e.jobSucceeded;
      *ended = true;
      return true;
    }
    case RecordType::kDiskInfo: {
      vsstream::DiskInfo d;
      if (!vsstream::DecodeDiskInfo(p, n, newer_, &d, &fieldWhy))
        return Fail(offset, "malformed disk info record: " + fieldWhy);
      // Other kinds are counted as records and otherwise passed over.
      if (d.kind == 3) {
        DiskState* s = DiskFor(d.vm, d.name);
        if (!s) return Fail(offset, "more than " + std::to_string(kMaxIndexedDisks) + " disks");
        // The container's geometry wins in either order: coming later, OnItemHeader overwrites
        // what is set here.
        if (!(s->flags & kDiskHasContainer)) {
          s->size = d.size;
          s->extentSize = d.a;
        }
        // Without known copy facts the disk is indexed as a full copy from extent 1, with no base
        // to look up.
        s->startExtent = d.copyKnown ? d.startExtent : 1;
        s->baseChangeId = d.copyKnown ? d.baseChangeId : "";
        if (d.copyKnown) s->flags |= kDiskCopyKnown;
      }
      break;
    }
    case RecordType::kFileHeader:
    case RecordType::kFCFileHeader:
    case RecordType::kFileEntry:
      ++items_;
      if (!OnItemHeader(offset, type, p, n)) return false;
      break;
    case RecordType::kHole: {
      uint64_t hole = 0;
      if (!vsstream::DecodeHole(p, n, newer_, &hole, &fieldWhy))
        return Fail(offset, "malformed hole record: " + fieldWhy);
      if (hole > UINT64_MAX - holeBytes_) return Fail(offset, "the hole records add up to more than 2^64 bytes");
      holeBytes_ += hole;
      // A hole moves the item's position on like data does, so records after it land at the right
      // offset.
      if (!AddPiece(offset, hole, length, checksum, kPieceHole)) return false;
      break;
    }
    case RecordType::kEndOfItem: {
      vsstream::EndOfItem e;
      if (!vsstream::DecodeEndOfItem(p, n, newer_, &e, &fieldWhy))
        return Fail(offset, "malformed end-of-file record: " + fieldWhy);
      // An implicit end counts as not complete, so an extent ended that way becomes one incomplete
      // span.
      if (!EndItem(e.complete && !e.implicit)) return false;
      break;
    }
    case RecordType::kDiskReadCompleted: {
      vsstream::DiskReadCompleted c;
      if (!vsstream::DecodeDiskReadCompleted(p, n, newer_, &c, &fieldWhy)) {
        return Fail(offset, "malformed disk-completed record: " + fieldWhy);
      }
      DiskState* s = DiskFor(c.vm, c.diskName);
      if (!s) return Fail(offset, "more than " + std::to_string(kMaxIndexedDisks) + " disks");
      // StreamLibrary::FindByChangeId matches on this id and passes over disks without the
      // completed flag.
      s->changeId = c.changeId;
      s->flags |= kDiskCompleted;
      break;
    }
    default:
      break;  // identity, volume header, VM-completed: nothing to index
  }
  // Reached by the record types that neither returned above nor ended the stream; data and
  // compressed records were counted in their own branches.
  ++records_;
  return true;
}

bool Builder::Run(const std::string& indexPath, const std::atomic<bool>* stop, BuildResult* result, std::string* why) {
  const size_t slash = indexPath.rfind('/');
  // The section files go beside the index: "a/b" gives "a", "/b" gives "/", and a bare "b" gives
  // ".".
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : indexPath.substr(0, slash);
  for (SectionFile* f : {&spans_, &items_file_, &pieces_, &strings_}) {
    if (!f->Create(dir, why)) return false;
  }
  bool ended = false;
  offset_ = 0;
  while (!ended) {
    // Looked at between records, so a stop takes effect once the current record is done.
    if (stop && stop->load()) {
      *why = name_ + ": stopped while its index was built";
      return false;
    }
    const uint64_t at = offset_;
    if (!Frame(at, &ended)) {
      *why = why_;
      return false;
    }
  }
  // The disks' table, then the header.
  SectionFile disks;
  if (!disks.Create(dir, why)) return false;
  // Written last, because change ids, flags and span counts may still change up to the end record.
  // The disks' strings join the pool here, so its size is put into the header afterwards.
  for (const auto& d : disks_) {
    unsigned char e[kDiskEntrySize] = {};
    if (!AddString(d->vm, e + disk::kVm) || !AddString(d->name, e + disk::kName) ||
        !AddString(d->baseChangeId, e + disk::kBaseChangeId) || !AddString(d->changeId, e + disk::kChangeId)) {
      *why = why_;
      return false;
    }
    PutLE64(e + disk::kSize, d->size);
    PutLE64(e + disk::kExtentSize, d->extentSize);
    PutLE64(e + disk::kStartExtent, d->startExtent);
    PutLE64(e + disk::kFirstSpan, d->hasSpans ? d->firstSpan : 0);
    PutLE64(e + disk::kSpanCount, d->spanCount);
    PutLE32(e + disk::kFlags, d->flags);
    if (!disks.Append(e, sizeof(e), why)) return false;
  }
  std::vector<unsigned char> h(kIndexHeaderSize, 0);
  std::memcpy(h.data() + header::kMagic, kIndexMagic, sizeof(kIndexMagic));
  PutLE32(h.data() + header::kVersion, kIndexVersion);
  PutLE32(h.data() + header::kHeaderSize, kIndexHeaderSize);
  PutLE64(h.data() + header::kStreamSize, size_);
  PutLE64(h.data() + header::kEndOffset, endOffset_);
  PutLE64(h.data() + header::kEndChecksum, endChecksum_);
  PutLE64(h.data() + header::kStartChecksum, startChecksum_);
  vsstream::PutLE16(h.data() + header::kStreamMajor, major_);
  vsstream::PutLE16(h.data() + header::kStreamMinor, minor_);
  PutLE32(h.data() + header::kJobSucceeded, jobSucceeded_ ? 1 : 0);
  // Counts lie 8 bytes after the place of each section's offset, as StreamIndex::Open reads them.
  // The offsets and the two checksums are not set here; WriteIndexFile gets the header by pointer.
  PutLE64(h.data() + header::kDisks + 8, disks_.size());
  PutLE64(h.data() + header::kSpans + 8, spanCount_);
  PutLE64(h.data() + header::kItems + 8, itemCount_);
  PutLE64(h.data() + header::kPieces + 8, pieceCount_);
  PutLE64(h.data() + header::kStrings + 8, strings_.Size());
  // Stands for the kVolHeaders section, whose count stays 0; StreamIndex::Open refuses an index
  // where it is not.
  SectionFile empty;
  if (!empty.Create(dir, why)) return false;
  // The two lists run in parallel: a section and its header field must keep the same position in
  // both.
  if (!WriteIndexFile(
          indexPath, &h, {&disks, &spans_, &items_file_, &pieces_, &empty, &strings_},
          {header::kDisks, header::kSpans, header::kItems, header::kPieces, header::kVolHeaders, header::kStrings},
          why)) {
    return false;
  }
  if (result) {
    // Adds the end record, which records_ leaves out.
    result->records = records_ + 1;
    result->bytesRead = reader_.BytesRead();
  }
  return true;
}

}  // namespace

bool BuildStreamIndex(int streamFd, const std::string& streamName, const std::string& indexPath,
                      const std::atomic<bool>* stop, BuildResult* result, std::string* why) {
  // The size is taken once, here, and bounds the whole pass. A stream cut shorter meanwhile makes
  // a read fail.
  struct stat st;
  if (::fstat(streamFd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = streamName + " is not a regular file: only a stream file can have an index";
    return false;
  }
  Builder builder(streamFd, static_cast<uint64_t>(st.st_size), streamName);
  return builder.Run(indexPath, stop, result, why);
}

}  // namespace streamsource
