// A named throughput counter: time spent between Start and Stop, and the
// bytes each Stop reports.
//
// Start/Stop cost two clock_gettime(CLOCK_MONOTONIC) calls and no
// allocation, so the counter can wrap every block read. With logging
// enabled the totals are logged once, when the counter is destroyed, to the
// "DM_SPEED" component (level setting "nMEDIASPEED"); a counter that never
// stopped logs nothing. Never fails; one thread per counter.
#pragma once

#include <ctime>
#include <string>

#include "interfaces/KYlog.h"

class CMediaSpeedCounter {
 public:
  CMediaSpeedCounter();
  ~CMediaSpeedCounter();
  CMediaSpeedCounter(const CMediaSpeedCounter&) = delete;
  CMediaSpeedCounter& operator=(const CMediaSpeedCounter&) = delete;

  // Names the counter (the name leads its log line). `flags` is kept for
  // callers of the product's counter; the local counter has none and
  // ignores it.
  void Init(std::string const& name, int flags);
  // Forgets the totals and any running Start.
  void Reset();
  // Logs the totals at destruction.
  void EnableLogging();
  void Start();
  // Adds the time since the last Start (none when not started) and `bytes`.
  void Stop(unsigned long long bytes);

  const std::string& Name() const { return name_; }
  unsigned long long Bytes() const { return bytes_; }
  unsigned long long Stops() const { return stops_; }
  double Seconds() const;
  // Megabytes (2^20 bytes) per second; 0 when no time was counted.
  double MBPerSecond() const;
  // "Virtual Disk Read Speed: 1.50 GiB (1610612736 bytes) in 2.000 s, 768.00 MB/s"
  std::string Summary() const;

 private:
  std::string name_;
  unsigned long long bytes_ = 0;
  unsigned long long stops_ = 0;
  long long nanos_ = 0;
  struct timespec started_ = {0, 0};
  bool running_ = false;
  bool logging_ = false;
  _KyLogDef log_;
};
