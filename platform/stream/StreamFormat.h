// Constants of the archive stream: frame layout, record types, limits and
// the little-endian field helpers shared by the pipeline endpoint, the
// archive writer and the stream decoder. docs/stream-format.md is the
// byte-by-byte description; change both together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vsstream {

// Every record starts with this frame header:
//   0  4  frame magic "VSRF"
//   4  2  record type
//   6  2  flags (0 in version 1)
//   8  8  payload length
//  16  4  header check: low 32 bits of XXH3_64bits(bytes 0..15)
//  20  4  reserved (0)
//  24  8  checksum: XXH3_64bits(bytes 0..23 followed by the payload)
constexpr size_t kFrameHeaderSize = 32;
constexpr size_t kFrameChecksumOffset = 24;
constexpr char kFrameMagic[4] = {'V', 'S', 'R', 'F'};
// First bytes of the start record's payload.
constexpr char kStreamMagic[8] = {'V', 'S', 'S', 'T', 'R', 'E', 'A', 'M'};

// A stream without compressed data records is 1.x, so decoders of 1.x read
// it; one with them is 2.x, which a 1.x decoder refuses by its version
// before it meets a record it could not read. The minor version numbers the
// fields, the same in both.
constexpr uint16_t kVersionMajor = 1;
constexpr uint16_t kCompressedVersionMajor = 2;
constexpr uint16_t kVersionMinor = 1;

// No record payload may be larger: the decoder holds one payload in memory.
constexpr uint64_t kMaxPayload = uint64_t(1) << 30;

enum class RecordType : uint16_t {
  kStart = 0x0001,
  kIdentity = 0x0002,
  kEnd = 0x0003,
  kDiskInfo = 0x0010,
  kVolHeader = 0x0011,
  kFileHeader = 0x0020,
  kFCFileHeader = 0x0021,
  kData = 0x0022,
  kHole = 0x0023,
  kEndOfItem = 0x0024,
  kCompressedData = 0x0025,  // version 2: a data record stored compressed
  kDiskReadCompleted = 0x0030,
  kVMReadCompleted = 0x0031,
  kFileEntry = 0x0100,
};

// The range of the file-level reader's backup engine. Its first type opens
// an item (an entry); the others are unused and rejected by the decoder.
constexpr uint16_t kFileLevelFirst = 0x0100;
constexpr uint16_t kFileLevelLast = 0x01FF;

inline uint16_t TypeCode(RecordType t) { return static_cast<uint16_t>(t); }

// True for the types this version defines.
bool IsKnownType(uint16_t type);
// True when a record of this type opens an item.
bool IsItemHeaderType(uint16_t type);
// True for the records that belong to an open item (data, compressed data,
// hole, end of item).
bool IsItemBodyType(uint16_t type);
bool IsFileLevelType(uint16_t type);
// "data", "disk info", ...; "type 0x1234" for an unknown one.
const char* TypeName(uint16_t type);

inline void PutLE16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
inline void PutLE32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void PutLE64(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline uint16_t GetLE16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t GetLE32(const unsigned char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline uint64_t GetLE64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The frame header for a record whose checksum is already known.
void EncodeFrameHeader(uint16_t type, uint64_t payloadLength, unsigned char* out);
// Low 32 bits of XXH3_64bits over the first 16 header bytes.
uint32_t HeaderCheck(const unsigned char* header);

}  // namespace vsstream
