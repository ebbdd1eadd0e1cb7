/*
 * Sorts record type codes into groups, names them for messages, and builds the frame header and
 * checksum of a record. A header is made in two passes: EncodeFrameHeader writes bytes 0 to 23 and
 * zeroes the checksum field, then RecordChecksum hashes those 24 bytes with the payload, and the
 * result belongs at kFrameChecksumOffset. The type tests and the hashes keep no state; TypeName
 * alone uses a per-thread buffer.
 */
#include "platform/stream/StreamFormat.h"

#define XXH_STATIC_LINKING_ONLY
#include <xxh_x86dispatch.h>
#include <xxhash.h>

#include <cstdio>

#include "platform/stream/RecordChecksum.h"

namespace vsstream {

bool IsKnownType(uint16_t type) {
  switch (static_cast<RecordType>(type)) {
    case RecordType::kStart:
    case RecordType::kIdentity:
    case RecordType::kEnd:
    case RecordType::kDiskInfo:
    case RecordType::kVolHeader:
    case RecordType::kFileHeader:
    case RecordType::kFCFileHeader:
    case RecordType::kData:
    case RecordType::kHole:
    case RecordType::kEndOfItem:
    case RecordType::kCompressedData:
    case RecordType::kDiskReadCompleted:
    case RecordType::kVMReadCompleted:
    case RecordType::kFileEntry:
      return true;
  }
  return false;
}

// A volume header is not among them: it carries a disk block but opens no item.
bool IsItemHeaderType(uint16_t type) {
  return type == TypeCode(RecordType::kFileHeader) || type == TypeCode(RecordType::kFCFileHeader) ||
         type == TypeCode(RecordType::kFileEntry);
}

bool IsItemBodyType(uint16_t type) {
  return type == TypeCode(RecordType::kData) || type == TypeCode(RecordType::kCompressedData) ||
         type == TypeCode(RecordType::kHole) || type == TypeCode(RecordType::kEndOfItem);
}

// Tests the range only, so 0x0101 is file-level here although IsKnownType rejects it.
bool IsFileLevelType(uint16_t type) { return type >= kFileLevelFirst && type <= kFileLevelLast; }

const char* TypeName(uint16_t type) {
  switch (static_cast<RecordType>(type)) {
    case RecordType::kStart:
      return "start";
    case RecordType::kIdentity:
      return "identity";
    case RecordType::kEnd:
      return "end";
    case RecordType::kDiskInfo:
      return "disk info";
    case RecordType::kVolHeader:
      return "volume header";
    case RecordType::kFileHeader:
      return "file header";
    case RecordType::kFCFileHeader:
      return "file-collection header";
    case RecordType::kData:
      return "data";
    case RecordType::kHole:
      return "hole";
    case RecordType::kEndOfItem:
      return "end-of-file";
    case RecordType::kCompressedData:
      return "compressed data";
    case RecordType::kDiskReadCompleted:
      return "disk-completed";
    case RecordType::kVMReadCompleted:
      return "VM-completed";
    case RecordType::kFileEntry:
      return "file entry";
  }
  // Unknown names share one buffer per thread; callers copy it at once.
  static thread_local char text[32];
  // 0x0101 gives "file-level type 0x0101", 22 characters, and 0x0040 gives "type 0x0040"; both fit
  // the buffer.
  std::snprintf(text, sizeof(text), IsFileLevelType(type) ? "file-level type 0x%04x" : "type 0x%04x",
                static_cast<unsigned>(type));
  return text;
}

uint32_t HeaderCheck(const unsigned char* header) { return static_cast<uint32_t>(XXH3_64bits(header, 16)); }

// `out` must have room for kFrameHeaderSize bytes, all of which are written.
void EncodeFrameHeader(uint16_t type, uint64_t payloadLength, unsigned char* out) {
  std::memcpy(out, kFrameMagic, 4);
  PutLE16(out + 4, type);
  PutLE16(out + 6, 0);
  PutLE64(out + 8, payloadLength);
  // HeaderCheck reads bytes 0 to 15 back from `out`, so magic, type, flags and length must be in
  // place first.
  PutLE32(out + 16, HeaderCheck(out));
  PutLE32(out + 20, 0);
  PutLE64(out + kFrameChecksumOffset, 0);
}

// Body and data are hashed as one run: a 10-byte body and 100 bytes of data give the same value as
// 110 contiguous bytes. A part of length 0 is skipped, so its pointer may be null.
uint64_t RecordChecksum(const unsigned char* header, const void* body, size_t bodyLength, const void* data,
                        size_t dataLength) {
  // A stack state: no allocation per record, and nothing that can fail.
  // The dispatching update picks the widest vector unit of this processor
  // (AVX2 or AVX-512 where present); extent data is most of every stream.
  XXH3_state_t state;
  // A state that does not come from XXH3_createState must be initialised before its first reset.
  XXH3_INITSTATE(&state);
  XXH3_64bits_reset(&state);
  // Stops short of the checksum field, so the result is the same whether that field is still zero
  // or already filled.
  XXH3_64bits_update_dispatch(&state, header, 24);
  if (bodyLength) XXH3_64bits_update_dispatch(&state, body, bodyLength);
  if (dataLength) XXH3_64bits_update_dispatch(&state, data, dataLength);
  return XXH3_64bits_digest(&state);
}

}  // namespace vsstream
