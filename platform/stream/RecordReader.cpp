/*
 * Reads a stream record by record from a descriptor and checks each one before handing it out.
 * Next uses Fill to get the header and then the payload into one buffer, verifies both checksums,
 * and passes the payload to DecodePayload, which also keeps running totals. The end record must
 * match those totals and be the last thing in the stream. The first error is final: it is kept
 * with its stream offset, and later calls to Next return false.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <new>

#include "platform/stream/FdIo.h"
#include "platform/stream/RecordChecksum.h"
#include "platform/stream/RecordCodec.h"
#include "platform/stream/StreamDecoder.h"
#include "platform/strings/TextNumbers.h"

namespace vsstream {
namespace {

// Reads are at least this large, so small records cost few syscalls.
constexpr size_t kReadChunk = 1024 * 1024;

std::string Hex4(uint16_t v) { return platform::HexText(v, 4); }

}  // namespace

// A descriptor passed in stays the caller's to close; only Open makes the reader its owner.
RecordReader::RecordReader(int fd) : fd_(fd) {}

// Returns null when the file cannot be opened, with the reason in `error` unless that is null. The
// file's contents are first looked at by Next.
std::unique_ptr<RecordReader> RecordReader::Open(const std::string& path, std::string* error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = "cannot open " + path + ": " + ErrnoText(errno);
    return nullptr;
  }
  std::unique_ptr<RecordReader> reader(new RecordReader(fd));
  reader->ownsFd_ = true;
  return reader;
}

RecordReader::~RecordReader() {
  if (ownsFd_ && fd_ >= 0) ::close(fd_);
}

// Returns false so that callers can fail in one statement. The offset is a position in the stream,
// not in the buffer.
bool RecordReader::Fail(uint64_t offset, const std::string& text) {
  failed_ = true;
  error_ = "offset " + std::to_string(offset) + ": " + text;
  return false;
}

// Makes `n` bytes from pos_ contiguous in the buffer, reading as needed;
// *have is what is there (less than n only at end of input).
bool RecordReader::Fill(size_t n, size_t* have) {
  // Bytes left from an earlier large read are used first, so many small records need no system
  // call.
  if (end_ - pos_ >= n) {
    *have = n;
    return true;
  }
  // With nothing left over, starting again at the front makes the whole buffer available without a
  // move.
  if (pos_ == end_) pos_ = end_ = 0;
  // Not enough space behind pos_, so the unread bytes go to the front. With 10 unread bytes at the
  // end of a 1 MiB buffer and 32 wanted, the 10 are moved and reading goes on behind them; a
  // request for 3 MiB gets a new 3 MiB buffer instead.
  if (capacity_ - pos_ < n) {
    size_t kept = end_ - pos_;
    size_t capacity = n > kReadChunk ? n : kReadChunk;
    if (capacity > capacity_) {
      // A length taken from the stream can ask for a large buffer, so a failed allocation becomes
      // an ordinary read error rather than an exception.
      std::unique_ptr<unsigned char[]> fresh(new (std::nothrow) unsigned char[capacity]);
      if (!fresh) return Fail(consumed_, "cannot allocate " + std::to_string(capacity) + " bytes to read a record");
      if (kept) std::memcpy(fresh.get(), buf_.get() + pos_, kept);
      buf_ = std::move(fresh);
      capacity_ = capacity;
    } else if (kept) {
      // The old and new places may overlap, which memmove allows and memcpy does not.
      std::memmove(buf_.get(), buf_.get() + pos_, kept);
    }
    pos_ = 0;
    end_ = kept;
  }
  while (end_ - pos_ < n && !eof_) {
    int err = 0;
    // Asks for all the free space, not just the missing bytes, so one call can bring in many
    // records. That space is never empty here, so a result of 0 does mean the end of input.
    long long got = ReadSome(fd_, buf_.get() + end_, capacity_ - end_, &err);
    // consumed_ is the offset of the byte at pos_, so this sum is the offset of the first byte
    // that could not be read.
    if (got < 0) return Fail(consumed_ + (end_ - pos_), "read failed: " + ErrnoText(err));
    if (got == 0) eof_ = true;
    end_ += static_cast<size_t>(got);
  }
  *have = end_ - pos_ < n ? end_ - pos_ : n;
  return true;
}

// Returns false at the end and on failure alike. A data record's bytes point into the reader's
// buffer, so they must be used before the next call, which may overwrite or free them.
bool RecordReader::Next(Record* record) {
  if (done_ || failed_) return false;
  const uint64_t offset = consumed_;
  size_t have = 0;
  if (!Fill(kFrameHeaderSize, &have)) return false;
  // A stream may not simply stop between records: without an end record even a cut at a record
  // boundary is an error.
  if (have == 0) {
    return Fail(offset,
                started_ ? "the stream ends without an end record (cut stream)" : "empty stream: no start record");
  }
  if (have < kFrameHeaderSize) {
    return Fail(offset, "the stream is cut inside a record header (" + std::to_string(have) + " of " +
                            std::to_string(kFrameHeaderSize) + " bytes)");
  }
  const unsigned char* h = buf_.get() + pos_;
  if (std::memcmp(h, kFrameMagic, sizeof(kFrameMagic)) != 0) {
    return Fail(offset, "no record starts here (bad frame magic)");
  }
  // The header has its own check because the payload checksum can be verified only after `length`
  // bytes are read, and a damaged length must not decide how much that is.
  if (HeaderCheck(h) != GetLE32(h + 16)) return Fail(offset, "record header checksum mismatch");
  const uint16_t type = GetLE16(h + 4);
  const uint16_t flags = GetLE16(h + 6);
  const uint64_t length = GetLE64(h + 8);
  const std::string name = TypeName(type);
  // Unknown types are refused rather than skipped, even in a stream of a newer minor version.
  if (!IsKnownType(type)) {
    if (IsFileLevelType(type)) {
      return Fail(offset, "record type " + Hex4(type) +
                              " is reserved for file-level records, which this decoder does not read");
    }
    return Fail(offset, "unknown record type " + Hex4(type));
  }
  if (flags != 0) return Fail(offset, "unknown flags " + Hex4(flags) + " in " + name + " record");
  if (GetLE32(h + 20) != 0) return Fail(offset, "reserved header bytes are not zero in " + name + " record");
  // Tested before the cast to size_t and before Fill, so this limit also bounds the buffer's size.
  if (length > kMaxPayload) {
    return Fail(offset, name + " record claims " + std::to_string(length) + " payload bytes, above the limit of " +
                            std::to_string(kMaxPayload));
  }

  const size_t total = kFrameHeaderSize + static_cast<size_t>(length);
  if (!Fill(total, &have)) return false;
  if (have < total) {
    return Fail(offset, "the stream is cut inside a " + name + " record (" + std::to_string(have - kFrameHeaderSize) +
                            " of " + std::to_string(length) + " payload bytes)");
  }
  // Fill may have moved or replaced the buffer, so the header pointer from before is stale and has
  // to be taken again.
  h = buf_.get() + pos_;
  const unsigned char* payload = h + kFrameHeaderSize;
  if (RecordChecksum(h, payload, static_cast<size_t>(length), nullptr, 0) != GetLE64(h + 24)) {
    return Fail(offset, "checksum mismatch in " + name + " record");
  }
  // The record counts as consumed from here on, but its bytes stay in place until the next Fill,
  // so `payload` remains valid for decoding. Errors below use the saved `offset`, since consumed_
  // already points behind the record.
  pos_ += total;
  consumed_ += total;

  record->type = static_cast<RecordType>(type);
  record->offset = offset;
  record->payloadSize = length;

  // Checked before decoding, because the version in the start record decides how the later
  // payloads are read.
  if (!started_ && type != TypeCode(RecordType::kStart)) {
    return Fail(offset, "the stream does not begin with a start record (found a " + name + " record)");
  }
  if (started_ && type == TypeCode(RecordType::kStart)) return Fail(offset, "a second start record");
  if (!DecodePayload(type, payload, static_cast<size_t>(length), record)) return false;

  if (type == TypeCode(RecordType::kEnd)) {
    const EndInfo& e = record->end;
    // The end record does not count itself: a start, a file header, one data record, an
    // end-of-item and the end record require a claim of 4 records.
    struct {
      const char* what;
      uint64_t claimed, seen;
    } totals[] = {{"records", e.records, records_},
                  {"items", e.items, items_},
                  {"data bytes", e.dataBytes, dataBytes_},
                  {"hole bytes", e.holeBytes, holeBytes_}};
    for (const auto& t : totals) {
      if (t.claimed != t.seen) {
        return Fail(offset, "the end record counts " + std::to_string(t.claimed) + " " + t.what +
                                " but the stream holds " + std::to_string(t.seen) +
                                (t.claimed > t.seen ? " (records are missing)" : " (records are extra)"));
      }
    }
    // Looks for one more byte, so on a pipe or socket the end record is returned only after the
    // writer has closed its side. This may also shift the buffer, so the payload is not used after
    // it.
    if (!Fill(1, &have)) return false;
    if (have) return Fail(consumed_, "unexpected bytes after the end record");
    done_ = true;
    return true;
  }
  // Reached only by records that decoded without error, and not by the end record.
  ++records_;
  return true;
}

// Fills the member of `r` that belongs to the type; the other members keep what earlier records
// left there, so a caller must go by r->type.
bool RecordReader::DecodePayload(uint16_t type, const unsigned char* p, size_t n, Record* r) {
  // Fields appended by a newer minor version are tolerated, while in a stream of this version or
  // an older one extra bytes are an error.
  const bool newer = start_.versionMinor > kVersionMinor;
  std::string why;
  bool ok = true;
  switch (static_cast<RecordType>(type)) {
    case RecordType::kStart:
      ok = DecodeStart(p, n, &r->start, &why);
      if (ok) {
        // Set only after a successful decode; start_ then governs the version checks for the rest
        // of the stream.
        started_ = true;
        start_ = r->start;
        identity_ = r->start.identity;
      }
      break;
    case RecordType::kIdentity:
      ok = DecodeIdentity(p, n, newer, &r->identity, &why);
      // A later identity record replaces the one from the start record.
      if (ok) identity_ = r->identity;
      break;
    case RecordType::kEnd:
      ok = DecodeEnd(p, n, newer, &r->end, &why);
      break;
    case RecordType::kDiskInfo:
      ok = DecodeDiskInfo(p, n, newer, &r->diskInfo, &why);
      break;
    case RecordType::kVolHeader:
      ok = DecodeVolHeader(p, n, newer, &r->volHeader, &why);
      break;
    case RecordType::kFileHeader:
      ok = DecodeFileHeader(p, n, newer, &r->fileHeader, &why);
      // Items are counted at their header, for all three header forms, and compared with the end
      // record's count.
      if (ok) ++items_;
      break;
    case RecordType::kFCFileHeader:
      ok = DecodeFCFileHeader(p, n, newer, &r->fcFileHeader, &why);
      if (ok) ++items_;
      break;
    case RecordType::kFileEntry:
      ok = DecodeFileEntry(p, n, newer, &r->fileEntry, &why);
      if (ok) ++items_;
      break;
    case RecordType::kData:
      // Not copied: the pointer leads into the read buffer.
      r->data = reinterpret_cast<const char*>(p);
      r->dataSize = n;
      // Subtracting avoids the wrap that a sum could have: with UINT64_MAX - 5 bytes counted, 5
      // more pass and 6 fail. A wrapped total could match a wrong claim in the end record.
      if (n > UINT64_MAX - dataBytes_) return Fail(r->offset, "the data records add up to more than 2^64 bytes");
      dataBytes_ += n;
      break;
    case RecordType::kCompressedData:
      if (start_.versionMajor < kCompressedVersionMajor) {
        return Fail(r->offset, "compressed data record in a stream of version " + std::to_string(start_.versionMajor) +
                                   "." + std::to_string(start_.versionMinor) + " (compressed data needs version " +
                                   std::to_string(kCompressedVersionMajor) + ".x)");
      }
      ok = DecodeCompressedData(p, n, &r->compressed, &why);
      if (ok && r->compressed.originalSize > UINT64_MAX - dataBytes_) {
        return Fail(r->offset, "the data records add up to more than 2^64 bytes");
      }
      // Counts the original size, not the stored one, so the end record's data total is the same
      // whether or not the data was compressed. The size is the record's own claim; nothing is
      // inflated here.
      if (ok) dataBytes_ += r->compressed.originalSize;
      break;
    case RecordType::kHole:
      ok = DecodeHole(p, n, newer, &r->holeSize, &why);
      if (ok && r->holeSize > UINT64_MAX - holeBytes_) {
        return Fail(r->offset, "the hole records add up to more than 2^64 bytes");
      }
      // Holes have their own total and do not count as data bytes.
      if (ok) holeBytes_ += r->holeSize;
      break;
    case RecordType::kEndOfItem:
      ok = DecodeEndOfItem(p, n, newer, &r->endOfItem, &why);
      break;
    case RecordType::kDiskReadCompleted:
      ok = DecodeDiskReadCompleted(p, n, newer, &r->diskReadCompleted, &why);
      break;
    case RecordType::kVMReadCompleted:
      ok = DecodeVMReadCompleted(p, n, newer, &r->vmReadCompleted, &why);
      break;
  }
  // A start record's text is passed on as it is, without the "malformed" prefix the other types
  // get.
  if (!ok && type == TypeCode(RecordType::kStart)) return Fail(r->offset, why);
  if (!ok) return Fail(r->offset, std::string("malformed ") + TypeName(type) + " record: " + why);
  return true;
}

}  // namespace vsstream
