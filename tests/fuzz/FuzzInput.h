// Helpers shared by the fuzz targets: the input as text, and as a file for
// the parsers that only read through the real open path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vsfuzz {

inline std::string AsText(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// Writes the input to `name` in a folder private to this process (made on
// first use, reused by every run, removed at exit) and returns its path; "" when the write
// fails, which only a full or read-only temporary folder causes.
std::string WriteInputFile(const std::string& name, const uint8_t* data, size_t size);

// An in-memory file (memfd) holding the input, positioned at its start; the
// caller closes it. -1 when memfd_create fails.
int InputFd(const uint8_t* data, size_t size);

}  // namespace vsfuzz
