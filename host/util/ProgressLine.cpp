/*
 * Draws and erases one status line on standard error from byte counts. Update drops calls that
 * come too soon after the last drawing and passes the others to Draw, which builds the complete
 * line and hands it to a single write; Finish, which the destructor also runs, erases it. The
 * total and the times are plain members without a lock, so callers on several threads must take
 * turns.
 */
#include "host/util/ProgressLine.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "host/util/HostError.h"

namespace dmhost {

namespace {

constexpr int64_t kRedrawNs = 250 * 1000 * 1000;
constexpr double kSecondsBeforeRate = 3.0;

// Monotonic, so setting the wall clock cannot make the elapsed time jump.
int64_t NowNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// 65 seconds give "1:05" and 3725 give "1:02:05"; the leading field is not padded.
std::string Clock(uint64_t seconds) {
  char buf[32];
  if (seconds >= 3600) {
    std::snprintf(buf, sizeof(buf), "%llu:%02llu:%02llu", static_cast<unsigned long long>(seconds / 3600),
                  static_cast<unsigned long long>(seconds / 60 % 60), static_cast<unsigned long long>(seconds % 60));
  } else {
    std::snprintf(buf, sizeof(buf), "%llu:%02llu", static_cast<unsigned long long>(seconds / 60),
                  static_cast<unsigned long long>(seconds % 60));
  }
  return buf;
}

}  // namespace

ProgressMode ParseProgressMode(const std::string& command, const std::string& text) {
  if (text == "auto") return ProgressMode::kAuto;
  if (text == "always") return ProgressMode::kAlways;
  if (text == "never") return ProgressMode::kNever;
  throw UsageError(command, "--progress must be auto, always or never, not '" + text + "'");
}

// Divides by 1024 until the value is below it, so 1536 gives "1.5 KiB". PiB is the last unit:
// larger values only get a larger number.
std::string HumanBytes(uint64_t bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  double v = static_cast<double>(bytes);
  int u = 0;
  while (v >= 1024.0 && u < 5) {
    v /= 1024.0;
    ++u;
  }
  char buf[32];
  if (u == 0) {
    std::snprintf(buf, sizeof(buf), "%llu B", static_cast<unsigned long long>(bytes));
  } else {
    std::snprintf(buf, sizeof(buf), "%.1f %s", v, kUnits[u]);
  }
  return buf;
}

ProgressLine::ProgressLine(ProgressMode mode, std::string label)
    : enabled_(mode == ProgressMode::kAlways || (mode == ProgressMode::kAuto && isatty(STDERR_FILENO) == 1)),
      label_(std::move(label)) {
  if (enabled_) {
    startNs_ = NowNs();
    lastDrawNs_ = startNs_ - kRedrawNs;  // the first update draws at once
  }
}

ProgressLine::~ProgressLine() { Finish(); }

void ProgressLine::Update(uint64_t done) {
  if (!enabled_) return;
  int64_t now = NowNs();
  // A count that arrives too early is dropped, not kept for later, so the last one before Finish
  // may never be shown.
  if (now - lastDrawNs_ < kRedrawNs) return;
  lastDrawNs_ = now;
  Draw(done, now);
}

void ProgressLine::Draw(uint64_t done, int64_t nowNs) {
  double seconds = static_cast<double>(nowNs - startNs_) / 1e9;
  double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0.0;
  std::string line = "\r" + label_ + ": " + HumanBytes(done);
  if (total_ > 0) {
    unsigned pct = static_cast<unsigned>(done >= total_ ? 100 : done * 100 / total_);
    line += " of " + HumanBytes(total_) + " (" + std::to_string(pct) + "%)";
  }
  // A rate of the first moments says little: neither it nor the time left
  // is shown before a few seconds have passed.
  const bool rateKnown = seconds >= kSecondsBeforeRate && done > 0;
  if (rateKnown) line += ", " + HumanBytes(static_cast<uint64_t>(rate)) + "/s";
  if (rateKnown && total_ > done) {
    // The rate cannot be zero here, because rateKnown requires done > 0. With 300 bytes left at
    // 100 a second this shows "0:03 left".
    line += ", " + Clock(static_cast<uint64_t>(static_cast<double>(total_ - done) / rate)) + " left";
  }
  // Erases to the end of the line, or the tail of a longer earlier drawing would stay visible.
  line += "\033[K";
  ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
  drawn_ = true;
}

void ProgressLine::Finish() {
  // Keeps escape codes out of a redirected standard error when nothing was drawn, and makes a
  // second call do nothing.
  if (!drawn_) return;
  static const char kClear[] = "\r\033[K";
  ssize_t ignored = write(STDERR_FILENO, kClear, sizeof(kClear) - 1);
  (void)ignored;
  drawn_ = false;
}

}  // namespace dmhost
