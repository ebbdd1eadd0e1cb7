/*
 * Parses the text of a compression setting, packs a block into one zstd frame, and unpacks a frame
 * into a buffer that is kept between calls. Compressor and inflater create their zstd context on
 * first use, reuse it and free it on destruction. Inflating is a loop: enlarge the buffer when it
 * is full, let zstd fill it, and stop at the frame's end, where leftover input or a wrong length
 * refuses the record. Failures return 0 or false with the reason in the caller's string.
 */
#include "platform/stream/DataCompression.h"

#include <zstd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace vsstream {
namespace {

// The first buffer of the inflater: an extent of the default size at once.
constexpr size_t kFirstInflateBytes = 1024 * 1024;

}  // namespace

bool ParseCompressionSetting(const std::string& text, CompressionSetting* setting, std::string* why) {
  *setting = CompressionSetting();
  if (text.empty() || text == "none") return true;
  const std::string method = text.substr(0, text.find(':'));
  if (method != "zstd") {
    *why = "unknown compression '" + text + "' (none, zstd or zstd:LEVEL)";
    return false;
  }
  setting->on = true;
  // Plain "zstd" keeps the default level. "zstd:" goes on, because its colon makes the text longer
  // than the method, and is refused below for its empty level.
  if (method.size() == text.size()) return true;
  const std::string level = text.substr(method.size() + 1);
  char* end = nullptr;
  errno = 0;
  // An empty or signed level becomes -1, which the range check refuses. The end check catches text
  // after the digits: "5x" parses as 5 but leaves end at the x.
  long value = level.empty() || level[0] == '-' || level[0] == '+' ? -1 : std::strtol(level.c_str(), &end, 10);
  if (value < kMinCompressionLevel || value > kMaxCompressionLevel || errno != 0 || end == nullptr || *end != '\0') {
    *why = "compression level '" + level + "' of '" + text + "' is not a whole number from " +
           std::to_string(kMinCompressionLevel) + " to " + std::to_string(kMaxCompressionLevel);
    return false;
  }
  setting->level = static_cast<int>(value);
  return true;
}

DataCompressor::DataCompressor(int level) : level_(level) {}

DataCompressor::~DataCompressor() { ZSTD_freeCCtx(ctx_); }

size_t DataCompressor::Bound(size_t n) { return ZSTD_compressBound(n); }

size_t DataCompressor::Compress(const void* data, size_t n, char* out, size_t room, std::string* why) {
  if (ctx_ == nullptr) ctx_ = ZSTD_createCCtx();
  if (ctx_ == nullptr) {
    *why = "cannot create a zstd compression context";
    return 0;
  }
  size_t written = ZSTD_compressCCtx(ctx_, out, room, data, n, level_);
  if (ZSTD_isError(written)) {
    *why = std::string("zstd cannot compress ") + std::to_string(n) + " bytes: " + ZSTD_getErrorName(written);
    return 0;
  }
  return written;
}

DataInflater::DataInflater() = default;

DataInflater::~DataInflater() { ZSTD_freeDCtx(ctx_); }

bool DataInflater::Grow(size_t capacity, std::string* why) {
  std::unique_ptr<char[]> fresh(new (std::nothrow) char[capacity]);
  if (!fresh) {
    *why = "cannot allocate " + std::to_string(capacity) + " bytes to decompress into";
    return false;
  }
  // Inflate grows the buffer only when it is full, so the whole old capacity is output to keep.
  if (capacity_) std::memcpy(fresh.get(), buffer_.get(), capacity_);
  buffer_ = std::move(fresh);
  capacity_ = capacity;
  return true;
}

bool DataInflater::Inflate(const CompressedData& record, const char** data, std::string* why) {
  if (ctx_ == nullptr) ctx_ = ZSTD_createDCtx();
  if (ctx_ == nullptr) {
    *why = "cannot create a zstd decompression context";
    return false;
  }
  // A call that failed midway leaves an unfinished frame in the reused context; the reset makes
  // this record start a new one.
  ZSTD_DCtx_reset(ctx_, ZSTD_reset_session_only);
  const size_t want = static_cast<size_t>(record.originalSize);
  ZSTD_inBuffer in = {record.bytes, static_cast<size_t>(record.size), 0};
  size_t produced = 0;
  for (;;) {
    if (produced == capacity_ && capacity_ < want) {
      // Doubles from 1 MiB, capped at the original size: an empty inflater given a 3 MiB record
      // goes through 1, 2 and 3 MiB as each fills up.
      size_t next = capacity_ * 2 > kFirstInflateBytes ? capacity_ * 2 : kFirstInflateBytes;
      if (!Grow(next < want ? next : want, why)) return false;
    }
    // Never more room than the record says: a frame that would produce
    // more stops at the original size and is refused below.
    ZSTD_outBuffer out = {buffer_.get(), capacity_ < want ? capacity_ : want, produced};
    const size_t inBefore = in.pos;
    const size_t left = ZSTD_decompressStream(ctx_, &out, &in);
    if (ZSTD_isError(left)) {
      *why = std::string("the zstd frame is damaged: ") + ZSTD_getErrorName(left);
      return false;
    }
    // A round that neither reads nor writes cannot get further, so it has to end the loop. Output
    // that is full while input still moves gets another round, since the frame may have closing
    // bytes left to read.
    const bool moved = out.pos != produced || in.pos != inBefore;
    produced = out.pos;
    if (left == 0) break;  // the frame is complete
    if (!moved && produced == want) {
      *why = "the zstd frame decompresses to more than the original size of " + std::to_string(want) + " bytes";
      return false;
    }
    if (!moved) {
      *why = "the compressed bytes end inside their zstd frame";
      return false;
    }
  }
  if (in.pos != in.size) {
    *why = std::to_string(in.size - in.pos) + " bytes follow the zstd frame";
    return false;
  }
  if (produced != want) {
    *why = "the zstd frame decompresses to " + std::to_string(produced) + " bytes, not the original size of " +
           std::to_string(want);
    return false;
  }
  *data = buffer_.get();
  return true;
}

}  // namespace vsstream
