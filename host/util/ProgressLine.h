// The one-line progress display of long copies and restores: bytes done of
// bytes to do, rate and time left, redrawn in place on standard error.
//
// Shown only when standard error is a terminal (mode kAuto), or always /
// never when asked. Update is cheap enough to call per extent: it reads a
// coarse clock and redraws at most four times a second.
#pragma once

#include <cstdint>
#include <string>

namespace dmhost {

enum class ProgressMode { kAuto, kAlways, kNever };

// "auto", "always", "never"; throws UsageError naming `command` otherwise.
ProgressMode ParseProgressMode(const std::string& command, const std::string& text);

// Where a copy's tracker reports its bytes to do and done.
class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  virtual void SetTotal(uint64_t total) = 0;
  virtual void Update(uint64_t done) = 0;
};

class ProgressLine : public ProgressSink {
 public:
  ProgressLine(ProgressMode mode, std::string label);
  ~ProgressLine() override;
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  bool enabled() const { return enabled_; }
  // A total given before the work (a copy's planned bytes) is not lowered
  // by the partial totals that follow.
  void SetTotal(uint64_t total) override { total_ = total > total_ ? total : total_; }
  void Update(uint64_t done) override;
  // Removes the line (the final report follows on its own lines).
  void Finish();

 private:
  void Draw(uint64_t done, int64_t nowNs);

  bool enabled_;
  std::string label_;
  uint64_t total_ = 0;
  int64_t startNs_ = 0;
  int64_t lastDrawNs_ = 0;
  bool drawn_ = false;
};

// "1.5 GiB", "812 KiB", "17 B".
std::string HumanBytes(uint64_t bytes);

}  // namespace dmhost
