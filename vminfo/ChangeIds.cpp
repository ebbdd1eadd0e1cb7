/*
 * Builds a change id from 16 bytes of getrandom, written as hex after a fixed prefix; `*id` is set
 * only on success.
 */
#include "vminfo/ChangeIds.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace vminfo {

bool NewChangeId(std::string* id, std::string* error) {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof(bytes)) {
    ssize_t n = getrandom(bytes + got, sizeof(bytes) - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = std::string("no random bytes for a change id: ") + std::strerror(errno);
      return false;
    }
    got += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string text = "cid-";
  for (unsigned char b : bytes) {
    // High half first, so byte 0xa7 becomes "a7" and 16 bytes give 32 digits.
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 0xf]);
  }
  *id = text;
  return true;
}

}  // namespace vminfo
