// The record checksum: XXH3_64bits over the first 24 frame header bytes
// followed by the payload, which may be handed over in pieces (the encoded
// fields and the caller's data, or chunks as they are copied) so that data
// is never copied to be hashed, nor read twice to be copied and hashed.
#pragma once

#include <cstddef>
#include <cstdint>

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

namespace vsstream {

uint64_t RecordChecksum(const unsigned char* header, const void* body, size_t bodyLength,
                        const void* data, size_t dataLength);

// The same checksum fed piece by piece: the header at construction, then
// the payload's bytes in order. Nothing allocates or fails.
class RecordChecksummer {
 public:
  explicit RecordChecksummer(const unsigned char* header);
  void Add(const void* bytes, size_t length);
  uint64_t Value();

 private:
  XXH3_state_t state_;
};

}  // namespace vsstream
