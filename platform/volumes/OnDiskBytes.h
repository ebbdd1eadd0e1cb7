// The texts on-disk structures hold (their little-endian numbers are
// platform/util/LittleEndian.h), read from a buffer the caller has already
// bounds-checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/util/LittleEndian.h"

namespace volumes {

using platform::Le16;
using platform::Le32;
using platform::Le64;

// A GUID as stored on disk (first three fields little-endian) in its usual
// lower-case text, "0fc63daf-8483-4772-8e79-3d69d8477de4".
std::string GuidText(const uint8_t* p);
// 16 bytes in order as a big-endian UUID text (ext2/3/4 superblocks).
std::string UuidText(const uint8_t* p);
bool AllZero(const uint8_t* p, size_t length);

// UTF-16LE code units (at most `units`, ending early at a NUL) as UTF-8;
// unpaired surrogates become U+FFFD.
std::string Utf16LeToUtf8(const uint8_t* p, size_t units);
// Bytes up to the first NUL, at most `length`.
std::string FixedText(const uint8_t* p, size_t length);

// CRC-32 (IEEE 802.3, as in GPT headers), continuing from `crc` (0 to start).
uint32_t Crc32(const uint8_t* p, size_t length, uint32_t crc = 0);

}  // namespace volumes
