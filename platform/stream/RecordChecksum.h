// The record checksum: XXH3_64bits over the first 24 frame header bytes
// followed by the payload, which may be handed over in two pieces (the
// encoded fields and the caller's data) so that data is never copied to be
// hashed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vsstream {

uint64_t RecordChecksum(const unsigned char* header, const void* body, size_t bodyLength, const void* data,
                        size_t dataLength);

}  // namespace vsstream
