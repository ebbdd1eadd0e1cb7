// zstd for the stream's data records: the endpoint's compression setting,
// a compressor for one thread, and a bounded decompressor for the decoder.
//
// The decompressor never trusts a record's sizes beyond what it checks: its
// buffer grows with the bytes a frame actually produces, up to the record's
// original size (itself at most the limit of a data record's payload), so a
// small record that claims a large original size costs what it holds; a
// frame that produces more or fewer bytes than the record says, stops short
// or is followed by other bytes is refused with the reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/stream/Records.h"

typedef struct ZSTD_CCtx_s ZSTD_CCtx;
typedef struct ZSTD_DCtx_s ZSTD_DCtx;

namespace vsstream {

// What the endpoint does with data records: "" or "none" stores them as
// they are; "zstd" compresses them at zstd's default level, "zstd:LEVEL" at
// LEVEL (1 fastest to 19 smallest).
struct CompressionSetting {
  bool on = false;
  int level = 3;
};
constexpr int kMinCompressionLevel = 1;
constexpr int kMaxCompressionLevel = 19;

// False with the reason (naming the accepted forms) for any other text.
[[nodiscard]] bool ParseCompressionSetting(const std::string& text, CompressionSetting* setting, std::string* why);

class DataCompressor {
 public:
  explicit DataCompressor(int level);
  ~DataCompressor();
  DataCompressor(const DataCompressor&) = delete;
  DataCompressor& operator=(const DataCompressor&) = delete;

  // The most bytes Compress can write for `n` bytes of input.
  static size_t Bound(size_t n);
  // One frame of `n` bytes into `out` (room for Bound(n)); its length, or 0
  // with the reason when zstd fails (out of memory).
  size_t Compress(const void* data, size_t n, char* out, size_t room, std::string* why);

 private:
  int level_;
  ZSTD_CCtx* ctx_ = nullptr;
};

class DataInflater {
 public:
  DataInflater();
  ~DataInflater();
  DataInflater(const DataInflater&) = delete;
  DataInflater& operator=(const DataInflater&) = delete;

  // The original bytes of `record` in a buffer of the inflater's own, valid
  // until the next call; false with the reason when the frame is damaged.
  [[nodiscard]] bool Inflate(const CompressedData& record, const char** data, std::string* why);

 private:
  [[nodiscard]] bool Grow(size_t capacity, std::string* why);
  ZSTD_DCtx* ctx_ = nullptr;
  std::unique_ptr<char[]> buffer_;
  size_t capacity_ = 0;
};

}  // namespace vsstream
