// zstd for the stream's data records: the endpoint's compression setting,
// a compressor for one thread, and a bounded decompressor for the decoder.
//
// The decompressor never trusts a record's sizes beyond what it checks: it
// hands a record's bytes back in pieces of at most kInflatePieceBytes, so a
// small record that claims a large original size (a "compression bomb")
// costs one piece of memory, never its claim. The frame must say its
// content size (the writer always records it) and that size must be the
// record's original size; a frame that produces more or fewer bytes than
// the record says, stops short or is followed by other bytes is refused
// with the reason, after the pieces before the fault were handed back.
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

// The most bytes one piece of a decompressed record holds: a few extents of
// the default size, so pieces stay large enough to write well.
constexpr size_t kInflatePieceBytes = 4 << 20;

class DataInflater {
 public:
  DataInflater();
  ~DataInflater();
  DataInflater(const DataInflater&) = delete;
  DataInflater& operator=(const DataInflater&) = delete;

  // Starts on `record`, whose bytes stay valid until Done(); false with the
  // reason when its frame header is damaged or does not give the record's
  // original size.
  [[nodiscard]] bool Begin(const CompressedData& record, std::string* why);
  // The next piece (at most kInflatePieceBytes, in a buffer of the
  // inflater's own, valid until the next call) in *data and *size; *size
  // may be 0 on the last call. False with the reason when the frame is
  // damaged. Done() says when the record has been given back whole.
  [[nodiscard]] bool Next(const char** data, size_t* size, std::string* why);
  bool Done() const { return done_; }

 private:
  ZSTD_DCtx* ctx_ = nullptr;
  std::unique_ptr<char[]> buffer_;
  size_t capacity_ = 0;
  const char* in_ = nullptr;
  size_t inSize_ = 0;
  size_t inPos_ = 0;
  uint64_t want_ = 0;
  uint64_t produced_ = 0;
  bool done_ = true;
};

}  // namespace vsstream
