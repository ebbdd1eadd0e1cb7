/*
 * Works out why extents of image disks were not sent and words the closing line of a copy. The
 * tracker gives what each disk's stream held, the job's planner what was asked of it. The
 * shortfall is split into three reasons, and the summary line prints their sum with each nonzero
 * part.
 */
#include "host/job/CopySummary.h"

#include <algorithm>

#include "host/job/DiskCopyPlan.h"
#include "host/util/ProgressLine.h"

namespace dmhost {

std::string CountOf(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

NotSent ClassifyNotSent(const CopyTracker& tracker, const JobSpec& job) {
  NotSent out;
  auto planner = DiskCopyPlanner(job);
  const uint64_t extentSize = tracker.extentSize();
  for (const DiskProgress& d : tracker.Items()) {
    if (d.isFile || d.isCollection) continue;  // as CopyTracker::ExtentsSkipped
    // Rounds up, as a last partial extent counts as one.
    uint64_t all = (d.size + extentSize - 1) / extentSize;
    if (all <= d.extentsSent) continue;
    uint64_t skipped = all - d.extentsSent;
    CPipelayer::DiskCopy copy = planner(d.vm, d.disk);
    // Extents are numbered from 1, so a start extent of 5 leaves 4 before it: of 10 skipped, 4 go
    // here and the other 6 to not allocated or, with a base change id, to unchanged.
    uint64_t before = std::min<uint64_t>(skipped, copy.startExtent - 1);
    out.beforeStart += before;
    (copy.baseChangeId.empty() ? out.notAllocated : out.unchanged) += skipped - before;
  }
  return out;
}

std::string CopySummaryLine(const std::string& command, const StreamCounts& counts, uint64_t extentsSent,
                            const PipelineTotals& totals, const NotSent& notSent, double bytesPerSecond) {
  std::string line = command + ": " + CountsText(counts) + "; sent " + HumanBytes(totals.dataBytes) + " data and " +
                     HumanBytes(totals.holeBytes) + " holes (all-zero extents) in " +
                     CountOf(extentsSent, "extent", "extents");
  uint64_t total = notSent.notAllocated + notSent.unchanged + notSent.beforeStart;
  if (total > 0) {
    std::string why;
    auto add = [&why](uint64_t n, const char* what) {
      if (n == 0) return;
      why += (why.empty() ? "" : ", ") + std::to_string(n) + " " + what;
    };
    add(notSent.notAllocated, "not allocated");
    add(notSent.unchanged, "unchanged");
    add(notSent.beforeStart, "before the start extent");
    line += "; not sent: " + CountOf(total, "extent", "extents") + " (" + why + ")";
  }
  return line + "; " + HumanBytes(static_cast<uint64_t>(bytesPerSecond)) + "/s";
}

}  // namespace dmhost
