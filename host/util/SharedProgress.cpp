/*
 * Adds up the byte counts of several parts for one ProgressLine. Each Part stores its own numbers
 * and calls Report while holding the owner's mutex, which thereby also serialises the use of the
 * line.
 */
#include "host/util/SharedProgress.h"

namespace dmhost {

class SharedProgress::Part : public ProgressSink {
 public:
  explicit Part(SharedProgress* owner) : owner_(owner) {}
  void SetTotal(uint64_t total) override {
    std::lock_guard<std::mutex> lock(owner_->mutex_);
    total_ = total;
    owner_->Report();
  }
  void Update(uint64_t done) override {
    std::lock_guard<std::mutex> lock(owner_->mutex_);
    done_ = done;
    owner_->Report();
  }

 private:
  friend class SharedProgress;
  SharedProgress* owner_;
  uint64_t total_ = 0;  // under owner_->mutex_
  uint64_t done_ = 0;   // under owner_->mutex_
};

SharedProgress::SharedProgress(ProgressLine* line) : line_(line) {}

SharedProgress::~SharedProgress() = default;

ProgressSink* SharedProgress::AddPart() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The vector holds pointers, so a part handed out earlier keeps its address when the vector
  // grows.
  parts_.push_back(std::make_unique<Part>(this));
  return parts_.back().get();
}

// Called with mutex_ held.
void SharedProgress::Report() {
  uint64_t total = 0, done = 0;
  for (const auto& part : parts_) {
    total += part->total_;
    done += part->done_;
  }
  // The total goes first, so the drawing that Update may trigger uses the new sum.
  line_->SetTotal(total);
  line_->Update(done);
}

}  // namespace dmhost
