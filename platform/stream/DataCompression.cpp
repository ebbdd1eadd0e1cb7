/*
 * Turns a compression setting's text into a struct, packs bytes into one zstd frame, and unpacks
 * such a frame piece by piece. Compressor and inflater each create their zstd context on first
 * use, keep it for later records and free it when destroyed. Inflating starts with Begin, which
 * checks the frame's stated size and sets the buffer and counters; Next is then called until
 * Done(), carrying the input position and output total from call to call.
 */
#include "platform/stream/DataCompression.h"

#include <zstd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace vsstream {
bool ParseCompressionSetting(const std::string& text, CompressionSetting* setting, std::string* why) {
  *setting = CompressionSetting();
  if (text.empty() || text == "none") return true;
  // Without a colon, find gives npos and method is the whole text, so equal sizes below mean no
  // level was given. "zstd:" goes on and fails on its empty level.
  const std::string method = text.substr(0, text.find(':'));
  if (method != "zstd") {
    *why = "unknown compression '" + text + "' (none, zstd or zstd:LEVEL)";
    return false;
  }
  setting->on = true;
  if (method.size() == text.size()) return true;
  const std::string level = text.substr(method.size() + 1);
  char* end = nullptr;
  errno = 0;
  // strtol would accept a sign, so a signed or empty level becomes -1 and fails the range test;
  // "3x" parses as 3 but leaves end at the x.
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
  // The one-shot call knows n up front and writes it in the frame header, where Begin looks for
  // it. Even empty input gives a non-empty frame, so a 0 result means failure.
  size_t written = ZSTD_compressCCtx(ctx_, out, room, data, n, level_);
  if (ZSTD_isError(written)) {
    *why = std::string("zstd cannot compress ") + std::to_string(n) + " bytes: " + ZSTD_getErrorName(written);
    return 0;
  }
  return written;
}

DataInflater::DataInflater() = default;

DataInflater::~DataInflater() { ZSTD_freeDCtx(ctx_); }

bool DataInflater::Begin(const CompressedData& record, std::string* why) {
  // Stays true until everything below has succeeded, so Next after a failed Begin hands back no
  // bytes.
  done_ = true;
  if (ctx_ == nullptr) ctx_ = ZSTD_createDCtx();
  if (ctx_ == nullptr) {
    *why = "cannot create a zstd decompression context";
    return false;
  }
  // Drops whatever an earlier record left half decoded, while keeping the context for reuse.
  ZSTD_DCtx_reset(ctx_, ZSTD_reset_session_only);
  const size_t inSize = static_cast<size_t>(record.size);
  const unsigned long long claimed = ZSTD_getFrameContentSize(record.bytes, inSize);
  if (claimed == ZSTD_CONTENTSIZE_ERROR) {
    // zstd names what is wrong with the header when asked to decode it.
    ZSTD_inBuffer in = {record.bytes, inSize, 0};
    ZSTD_outBuffer out = {nullptr, 0, 0};
    const size_t code = ZSTD_decompressStream(ctx_, &out, &in);
    *why = ZSTD_isError(code) ? std::string("the zstd frame is damaged: ") + ZSTD_getErrorName(code)
                              : std::string("the compressed bytes end inside their zstd frame's header");
    return false;
  }
  if (claimed == ZSTD_CONTENTSIZE_UNKNOWN) {
    *why = "the zstd frame does not say its content size, which every record of this format carries";
    return false;
  }
  if (claimed != record.originalSize) {
    *why = "the zstd frame says it holds " + std::to_string(claimed) + " bytes, not the original size of " +
           std::to_string(record.originalSize);
    return false;
  }
  const size_t capacity =
      record.originalSize < kInflatePieceBytes ? static_cast<size_t>(record.originalSize) : kInflatePieceBytes;
  // The buffer only grows. A 10 MiB record gets 4 MiB of it and comes back as 4, 4 and 2 MiB.
  if (capacity > capacity_) {
    std::unique_ptr<char[]> fresh(new (std::nothrow) char[capacity]);
    if (!fresh) {
      *why = "cannot allocate " + std::to_string(capacity) + " bytes to decompress into";
      return false;
    }
    buffer_ = std::move(fresh);
    capacity_ = capacity;
  }
  in_ = record.bytes;
  inSize_ = inSize;
  inPos_ = 0;
  want_ = record.originalSize;
  produced_ = 0;
  done_ = false;
  return true;
}

bool DataInflater::Next(const char** data, size_t* size, std::string* why) {
  *size = 0;
  *data = buffer_.get();
  if (done_) return true;
  // Never more room than the record says: a frame that would produce more
  // stops at the original size and is refused below.
  const uint64_t left = want_ - produced_;
  ZSTD_outBuffer out = {buffer_.get(), left < capacity_ ? static_cast<size_t>(left) : capacity_, 0};
  ZSTD_inBuffer in = {in_, inSize_, inPos_};
  bool frameDone = false;
  for (;;) {
    const size_t inBefore = in.pos;
    const size_t outBefore = out.pos;
    const size_t code = ZSTD_decompressStream(ctx_, &out, &in);
    if (ZSTD_isError(code)) {
      done_ = true;
      *why = std::string("the zstd frame is damaged: ") + ZSTD_getErrorName(code);
      return false;
    }
    if (code == 0) {
      frameDone = true;
      break;
    }
    // The buffer can fill before zstd reports the frame's end; the next call then has no room and
    // only reads the rest. Without the size test, that call or an empty record would stop here at
    // 0 == 0 and never finish.
    if (out.size > 0 && out.pos == out.size) break;  // a full piece
    // When neither position moved, another call would change nothing, so the loop must end here.
    if (out.pos == outBefore && in.pos == inBefore) {
      done_ = true;
      *why = produced_ + out.pos == want_
                 ? "the zstd frame decompresses to more than the original size of " + std::to_string(want_) + " bytes"
                 : std::string("the compressed bytes end inside their zstd frame");
      return false;
    }
  }
  inPos_ = in.pos;
  produced_ += out.pos;
  *size = out.pos;
  if (!frameDone) return true;
  done_ = true;
  if (in.pos != in.size) {
    *why = std::to_string(in.size - in.pos) + " bytes follow the zstd frame";
    return false;
  }
  // Output room was capped at want_, so a mismatch here is a shortfall.
  if (produced_ != want_) {
    *why = "the zstd frame decompresses to " + std::to_string(produced_) + " bytes, not the original size of " +
           std::to_string(want_);
    return false;
  }
  return true;
}

}  // namespace vsstream
