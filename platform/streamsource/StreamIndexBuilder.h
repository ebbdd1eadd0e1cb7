// Builds a stream's index file in one sequential pass over the stream.
//
// The pass reads every frame header and checks it (magic, header check,
// type, flags, length, the stream's size), and reads and checks the payload
// of every record except plain data records, whose bytes it steps over: a
// data payload is checked when it is read through the index, so the pass
// costs the headers and the small records, not the data. A compressed
// record whose checksum fails, or an item that does not end complete, is
// kept as a range that fails when read; any fault in the stream's structure
// (a damaged header, a cut stream, records out of item order, totals the
// end record does not confirm) ends the build with the offset and reason,
// and no index is written.
//
// The index is written under a temporary name in the folder of
// `indexPath` and renamed over it once whole, so a reader never maps a
// half-written index. Memory stays bounded: the entries go to temporary
// files as they are found, only the disks' table is held (at most
// kMaxIndexedDisks). Polls `stop` (may be null) between records. Nothing
// throws; one call per thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace streamsource {

constexpr uint64_t kMaxIndexedDisks = 65536;
// An extent item's records are gathered until it ends; more than this many
// in one extent makes the stream one the index does not take.
constexpr uint64_t kMaxPiecesPerExtent = 1u << 20;

struct BuildResult {
  uint64_t records = 0;
  uint64_t bytesRead = 0;  // of the stream, by the pass
};

// Builds the index of the stream open as `streamFd` (a regular file; not
// closed) into `indexPath`. False with the reason in *why.
[[nodiscard]] bool BuildStreamIndex(int streamFd, const std::string& streamName, const std::string& indexPath,
                                    const std::atomic<bool>* stop, BuildResult* result, std::string* why);

}  // namespace streamsource
