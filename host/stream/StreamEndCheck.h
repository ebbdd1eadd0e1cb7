// The end record of a stream file, read first: it is the stream's last
// frame, so seeking to the end finds it without reading what lies before.
// A restore in one pass checks it before writing anything, so that a cut
// stream or one closed as failed is known before the first byte is
// written. Only the last few KiB are read (the end record is small); the
// record's totals are matched against the stream by the read that follows.
#pragma once

#include <cstddef>
#include <string>

namespace dmhost {

// True when `path` is a regular file whose last frame is a whole end
// record (frame, header check and checksum sound, its payload readable)
// that says the job succeeded; false with the reason in *why otherwise.
// Nothing throws.
[[nodiscard]] bool CheckStreamEnd(const std::string& path, std::string* why);

// The same over the last `n` bytes of a stream, already read.
[[nodiscard]] bool CheckStreamEndTail(const unsigned char* tail, size_t n, std::string* why);

}  // namespace dmhost
