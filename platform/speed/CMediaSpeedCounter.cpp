/*
 * Adds up bytes and elapsed time over Start and Stop pairs and reports the average speed. Time
 * between a Stop and the next Start is not counted. With logging enabled, the destructor writes
 * the summary if there was at least one Stop.
 */
#include "interfaces/CMediaSpeedCounter.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>

namespace {

long long NanosBetween(const struct timespec& a, const struct timespec& b) {
  // The nanosecond part may be negative and corrects the seconds: from 1.9 s to 2.1 s gives
  // 1000000000 - 800000000 = 200000000.
  return static_cast<long long>(b.tv_sec - a.tv_sec) * 1000000000LL + (b.tv_nsec - a.tv_nsec);
}

// Divides by 1024 until the value fits its unit: 1536 gives "1.50 KiB". Values beyond PiB stay in
// PiB.
std::string HumanBytes(unsigned long long bytes) {
  static const char* const kUnits[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB"};
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < sizeof(kUnits) / sizeof(kUnits[0])) {
    value /= 1024.0;
    ++unit;
  }
  char text[64];
  if (unit == 0)
    std::snprintf(text, sizeof(text), "%llu bytes", bytes);
  else
    std::snprintf(text, sizeof(text), "%.2f %s", value, kUnits[unit]);
  return text;
}

}  // namespace

CMediaSpeedCounter::CMediaSpeedCounter() {
  InitKYlog(&log_, "DM_SPEED", "nMEDIASPEED", static_cast<unsigned long>(syscall(SYS_gettid)));
}

CMediaSpeedCounter::~CMediaSpeedCounter() {
  if (logging_ && stops_ != 0) KYlog(&log_, 1, "%s", Summary().c_str());
}

void CMediaSpeedCounter::Init(std::string const& name, int) {
  name_ = name;
  // The settings may have changed since construction (a host loads them
  // after building its objects).
  InitKYlog(&log_, "DM_SPEED", "nMEDIASPEED", static_cast<unsigned long>(syscall(SYS_gettid)));
}

// Clears the totals and drops a running interval, but keeps the name and the logging switch.
void CMediaSpeedCounter::Reset() {
  bytes_ = 0;
  stops_ = 0;
  nanos_ = 0;
  running_ = false;
}

void CMediaSpeedCounter::EnableLogging() { logging_ = true; }

void CMediaSpeedCounter::Start() {
  // The monotonic clock is not moved by changes to the system time. A second Start without Stop
  // discards the interval begun before.
  clock_gettime(CLOCK_MONOTONIC, &started_);
  running_ = true;
}

// Without a running interval the bytes and the stop still count, but no time is added.
void CMediaSpeedCounter::Stop(unsigned long long bytes) {
  if (running_) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    nanos_ += NanosBetween(started_, now);
    running_ = false;
  }
  bytes_ += bytes;
  ++stops_;
}

double CMediaSpeedCounter::Seconds() const { return static_cast<double>(nanos_) / 1e9; }

double CMediaSpeedCounter::MBPerSecond() const {
  // Avoids dividing by zero before any time has been measured.
  if (nanos_ <= 0) return 0.0;
  // A megabyte is 1048576 bytes here: 10485760 bytes in 2 s give 5.00.
  return static_cast<double>(bytes_) / (1024.0 * 1024.0) / Seconds();
}

std::string CMediaSpeedCounter::Summary() const {
  char text[512];
  // snprintf cuts the line at 511 characters if the name is very long.
  std::snprintf(text, sizeof(text), "%s: %s (%llu bytes) in %.3f s, %.2f MB/s", name_.empty() ? "Speed" : name_.c_str(),
                HumanBytes(bytes_).c_str(), bytes_, Seconds(), MBPerSecond());
  return text;
}
