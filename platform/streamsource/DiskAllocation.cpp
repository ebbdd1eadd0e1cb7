#include "platform/streamsource/DiskAllocation.h"

#include <algorithm>

namespace streamsource {
namespace {

// Joins neighbouring runs of one kind and counts what was reported.
class RunSink {
 public:
  explicit RunSink(const std::function<void(uint64_t, uint64_t, bool)>& out) : out_(out) {}
  ~RunSink() { Flush(); }
  // False once the run limit is reached: the caller stops.
  bool Add(uint64_t offset, uint64_t length, bool zero) {
    if (length == 0) return true;
    if (open_ && zero == zero_ && offset == start_ + length_) {
      length_ += length;
      return true;
    }
    Flush();
    if (reported_ >= kMaxAllocationRuns) return false;
    open_ = true;
    start_ = offset;
    length_ = length;
    zero_ = zero;
    return true;
  }
  bool Full() const { return reported_ >= kMaxAllocationRuns; }

 private:
  void Flush() {
    if (!open_) return;
    out_(start_, length_, zero_);
    ++reported_;
    open_ = false;
  }
  const std::function<void(uint64_t, uint64_t, bool)>& out_;
  bool open_ = false;
  bool zero_ = false;
  uint64_t start_ = 0, length_ = 0;
  size_t reported_ = 0;
};

// Maps [from, to) as link `link` of the chain sees it; false when the sink
// is full. Depth is bounded by the chain's length (kMaxChainLinks).
bool MapLink(const std::vector<ChainLink>& chain, size_t link, uint64_t from, uint64_t to, RunSink* sink) {
  if (from >= to) return true;
  if (link >= chain.size()) return sink->Add(from, to - from, true);
  const ChainLink& l = chain[link];
  const uint64_t size = l.disk.size;
  if (from >= size) return sink->Add(from, to - from, true);  // past a base's size: zeros
  uint64_t end = std::min(to, size);
  const StreamIndex& index = l.stream->Index();
  const bool last = link + 1 == chain.size();
  uint64_t at = from;
  const uint64_t spansEnd = l.disk.firstSpan + l.disk.spanCount;
  for (uint64_t i = index.FindSpan(l.disk, at); i < spansEnd && at < end; ++i) {
    PieceEntry span = index.Span(i);
    if (span.offset >= end) break;
    if (span.offset > at) {
      // Bytes this stream does not hold: a full copy's are unallocated, an
      // incremental's come from its base.
      bool ok = last ? sink->Add(at, span.offset - at, true) : MapLink(chain, link + 1, at, span.offset, sink);
      if (!ok) return false;
      at = span.offset;
    }
    uint64_t stop = std::min(end, span.End());
    if (stop > at && !sink->Add(at, stop - at, span.kind == kPieceHole)) return false;
    at = std::max(at, stop);
    if (sink->Full()) return false;
  }
  if (at < end) {
    bool ok = last ? sink->Add(at, end - at, true) : MapLink(chain, link + 1, at, end, sink);
    if (!ok) return false;
  }
  if (end < to) return sink->Add(end, to - end, true);
  return true;
}

}  // namespace

void MapAllocation(const StreamDiskSource& disk, uint64_t offset, uint64_t length,
                   const std::function<void(uint64_t offset, uint64_t length, bool zero)>& run) {
  if (offset >= disk.Size()) return;
  uint64_t end = offset + std::min(length, disk.Size() - offset);
  RunSink sink(run);
  MapLink(disk.Chain(), 0, offset, end, &sink);
}

}  // namespace streamsource
