#include "host/stream/StreamEndCheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "host/util/FileUtil.h"
#include "platform/stream/RecordChecksum.h"
#include "platform/stream/RecordCodec.h"
#include "platform/stream/StreamFormat.h"
#include "platform/util/ScopedFd.h"

namespace dmhost {

namespace {

// The end record of this version is 32 + 33 bytes; later minor versions
// may append fields, and this leaves them room.
const size_t kTailBytes = 4096;

bool Fail(std::string* why, const std::string& text) {
  *why = text;
  return false;
}

// The frame that ends exactly at the end of the tail, if it is an end
// record: the nearest such frame to the end.
bool FindEndFrame(const unsigned char* tail, size_t n, size_t* at) {
  const uint16_t endType = vsstream::TypeCode(vsstream::RecordType::kEnd);
  if (n < vsstream::kFrameHeaderSize) return false;
  for (size_t p = n - vsstream::kFrameHeaderSize + 1; p-- > 0;) {
    const unsigned char* h = tail + p;
    if (std::memcmp(h, vsstream::kFrameMagic, sizeof(vsstream::kFrameMagic)) != 0) continue;
    if (vsstream::GetLE16(h + 4) != endType) continue;
    if (vsstream::GetLE64(h + 8) != n - p - vsstream::kFrameHeaderSize) continue;
    if (vsstream::HeaderCheck(h) != vsstream::GetLE32(h + 16)) continue;
    *at = p;
    return true;
  }
  return false;
}

}  // namespace

bool CheckStreamEndTail(const unsigned char* tail, size_t n, std::string* why) {
  size_t at = 0;
  if (!FindEndFrame(tail, n, &at)) return Fail(why, "the stream does not end with an end record");
  const unsigned char* h = tail + at;
  const unsigned char* payload = h + vsstream::kFrameHeaderSize;
  size_t length = n - at - vsstream::kFrameHeaderSize;
  if (vsstream::RecordChecksum(h, payload, length, nullptr, 0) !=
      vsstream::GetLE64(h + vsstream::kFrameChecksumOffset)) {
    return Fail(why, "checksum mismatch in the end record");
  }
  // Fields a later minor version appends are allowed here; the read that
  // follows applies the version rules to the whole stream.
  vsstream::EndInfo end;
  std::string malformed;
  if (!vsstream::DecodeEnd(payload, length, true, &end, &malformed)) {
    return Fail(why, "malformed end record: " + malformed);
  }
  if (!end.jobSucceeded) return Fail(why, "the stream was closed as failed");
  return true;
}

bool CheckStreamEnd(const std::string& path, std::string* why) {
  platform::ScopedFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return Fail(why, "cannot open " + path + ": " + ErrnoText(errno));
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Fail(why, path + ": is not a regular file");
  uint64_t size = static_cast<uint64_t>(st.st_size);
  std::vector<unsigned char> tail(size < kTailBytes ? static_cast<size_t>(size) : kTailBytes);
  uint64_t from = size - tail.size();
  std::string readError;
  if (!ReadAllAt(fd.get(), from, reinterpret_cast<char*>(tail.data()), tail.size(), &readError)) {
    return Fail(why, path + ": " + readError);
  }
  return CheckStreamEndTail(tail.data(), tail.size(), why);
}

}  // namespace dmhost
