// Per-extent CPU of the pieces of a copy, one processor, data in cache: the
// change digest (XXH3-128), the record checksum (XXH3-64 over 24 header
// bytes and the payload), the memmove into one of the queue's three buffers
// (and, for comparison, one of four), and
// the checksum and memmove done together in chunks (each chunk hashed right
// after it is copied) against done one after the other. Built and run by
// bench/bench-hash-copy.sh; prints microseconds per 1 MiB extent.
#define XXH_STATIC_LINKING_ONLY
#include <xxh_x86dispatch.h>
#include <xxhash.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kExtent = 1 << 20;
constexpr int kRounds = 3000;
const unsigned char kHeader[24] = {0x56, 0x53, 0x52, 0x46, 0x22};
volatile uint64_t sink;

uint64_t Checksum(const char* data, size_t size) {
  XXH3_state_t state;
  XXH3_INITSTATE(&state);
  XXH3_64bits_reset(&state);
  XXH3_64bits_update_dispatch(&state, kHeader, sizeof(kHeader));
  XXH3_64bits_update_dispatch(&state, data, size);
  return XXH3_64bits_digest(&state);
}

uint64_t CopyAndChecksum(const char* from, char* to, size_t size, size_t chunk) {
  XXH3_state_t state;
  XXH3_INITSTATE(&state);
  XXH3_64bits_reset(&state);
  XXH3_64bits_update_dispatch(&state, kHeader, sizeof(kHeader));
  for (size_t at = 0; at < size; at += chunk) {
    std::memcpy(to + at, from + at, chunk);
    XXH3_64bits_update_dispatch(&state, to + at, chunk);
  }
  return XXH3_64bits_digest(&state);
}

template <typename Body>
void Time(const char* what, Body body) {
  auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < kRounds; ++round) body(round);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("| %s | %.1f |\n", what, seconds / kRounds * 1e6);
}

}  // namespace

int main() {
  std::vector<char> extent(kExtent);
  std::vector<char> queue[4];  // the endpoint's queue rotates three
  for (std::vector<char>& buffer : queue) buffer.resize(kExtent);
  for (size_t i = 0; i < kExtent; ++i) extent[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::printf("| Work per 1 MiB extent | µs |\n|:---|---:|\n");
  Time("change digest (XXH3-128)", [&](int) { sink = XXH3_128bits_dispatch(extent.data(), kExtent).low64; });
  Time("record checksum (XXH3-64)", [&](int) { sink = Checksum(extent.data(), kExtent); });
  Time("memmove into one of three queue buffers",
       [&](int r) { std::memcpy(queue[r % 3].data(), extent.data(), kExtent); });
  Time("memmove into one of four buffers", [&](int r) { std::memcpy(queue[r % 4].data(), extent.data(), kExtent); });
  Time("checksum, then memmove", [&](int r) {
    sink = Checksum(extent.data(), kExtent);
    std::memcpy(queue[r % 3].data(), extent.data(), kExtent);
  });
  for (size_t chunk : {4096, 16384, 65536}) {
    char what[64];
    std::snprintf(what, sizeof(what), "both in one pass, %zu KiB chunks", chunk / 1024);
    Time(what, [&](int r) { sink = CopyAndChecksum(extent.data(), queue[r % 3].data(), kExtent, chunk); });
  }
  const bool same = XXH3_128bits(extent.data(), kExtent).low64 == XXH3_64bits(extent.data(), kExtent);
  std::printf("\nlow half of XXH3-128 equals XXH3-64 of the same 1 MiB: %s\n", same ? "yes" : "no");
  return 0;
}
