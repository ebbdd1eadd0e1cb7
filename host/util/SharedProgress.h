// One progress line for several trackers at once (the streams of a copy
// into a set, each on its own thread): each part reports its own bytes to
// do and done, the line shows their sums.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "host/util/ProgressLine.h"
#include "platform/util/ThreadAnnotations.h"

namespace dmhost {

class SharedProgress {
 public:
  explicit SharedProgress(ProgressLine* line);
  ~SharedProgress();
  SharedProgress(const SharedProgress&) = delete;
  SharedProgress& operator=(const SharedProgress&) = delete;

  // A new part; it lives as long as this object.
  ProgressSink* AddPart();

 private:
  class Part;
  void Report();

  ProgressLine* line_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Part>> parts_ VS_GUARDED_BY(mutex_);
};

}  // namespace dmhost
