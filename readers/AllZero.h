// Whether a buffer holds only zero bytes, at memory speed.
#pragma once

#include <cstddef>
#include <cstring>

namespace allzero {

// True for an empty buffer. Checks a short head byte by byte, then compares
// the buffer with itself shifted by the head's length: if the head is zero
// and every byte equals the one kHead before it, every byte is zero. The
// library memcmp runs this with vector loads and stops at the first
// difference, so data extents are rejected after a few bytes.
inline bool IsAllZero(const char* data, size_t size) {
  const size_t kHead = 16;
  if (size <= kHead) {
    for (size_t i = 0; i < size; ++i) {
      if (data[i] != 0) return false;
    }
    return true;
  }
  for (size_t i = 0; i < kHead; ++i) {
    if (data[i] != 0) return false;
  }
  return std::memcmp(data, data + kHead, size - kHead) == 0;
}

}  // namespace allzero
