/*
 * Turns raw bytes of on-disk structures into text and checksums. GuidText reorders its bytes and
 * leaves the formatting to UuidText, Utf16LeToUtf8 decodes one code point at a time and has
 * AppendUtf8 encode it, and Crc32 works from a table built on first use. Nothing here reports
 * errors: lengths are trusted as passed, and malformed UTF-16 is replaced rather than refused.
 */
#include "platform/volumes/OnDiskBytes.h"

#include <array>

namespace volumes {

namespace {

std::string Hex(const uint8_t* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

// The lead byte tells the sequence length and each later byte carries six bits: 0x20AC becomes E2
// 82 AC.
void AppendUtf8(std::string* out, uint32_t c) {
  if (c < 0x80) {
    *out += static_cast<char>(c);
  } else if (c < 0x800) {
    *out += static_cast<char>(0xC0 | (c >> 6));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out += static_cast<char>(0xE0 | (c >> 12));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (c >> 18));
    *out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    // The reflected polynomial, one bit at a time from the low end, to match the right shift in
    // Crc32.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}

}  // namespace

std::string GuidText(const uint8_t* p) {
  // The first three fields are byte-swapped, the last eight bytes stay in order: a GUID that
  // starts AF 3D C6 0F prints as "0fc63daf".
  const uint8_t ordered[16] = {p[3], p[2], p[1],  p[0],  p[5],  p[4],  p[7],  p[6],
                               p[8], p[9], p[10], p[11], p[12], p[13], p[14], p[15]};
  return UuidText(ordered);
}

std::string UuidText(const uint8_t* p) {
  return Hex(p, 4) + "-" + Hex(p + 4, 2) + "-" + Hex(p + 6, 2) + "-" + Hex(p + 8, 2) + "-" + Hex(p + 10, 6);
}

bool AllZero(const uint8_t* p, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

std::string Utf16LeToUtf8(const uint8_t* p, size_t units) {
  std::string out;
  for (size_t i = 0; i < units; ++i) {
    uint32_t c = Le16(p + 2 * i);
    if (c == 0) break;
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < units) {
      const uint32_t low = Le16(p + 2 * (i + 1));
      if (low >= 0xDC00 && low < 0xE000) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of i skips the
        // low half just used.
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      } else {
        // The unit after the lone high surrogate is not consumed, so it is decoded by itself in
        // the next round.
        c = 0xFFFD;
      }
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    AppendUtf8(&out, c);
  }
  return out;
}

std::string FixedText(const uint8_t* p, size_t length) {
  size_t n = 0;
  while (n < length && p[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(p), n);
}

uint32_t Crc32(const uint8_t* p, size_t length, uint32_t crc) {
  static const std::array<uint32_t, 256> kTable = MakeCrcTable();
  // Inverting on entry undoes the inversion on return, which lets a caller pass one call's result
  // as the next call's `crc`.
  crc = ~crc;
  for (size_t i = 0; i < length; ++i) crc = kTable[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

}  // namespace volumes
