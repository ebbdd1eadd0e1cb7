/*
 * Checks a counter that adds up the bytes given to Stop and the time since Start, and derives a
 * rate from both. Totals are read through getters or, with logging on, from the DM_SPEED log once
 * the counter has been destroyed.
 */
#include <gtest/gtest.h>

#include <string>

#include "interfaces/CMediaSpeedCounter.h"
#include "support/TestSupport.h"

namespace {

TEST(SpeedCounterTest, AddsBytesAndTimeOfEveryStop) {
  testsupport::TestMachine machine;
  CMediaSpeedCounter counter;
  counter.Init("Virtual Disk Read Speed", 0);
  counter.Reset();
  for (int i = 0; i < 3; ++i) {
    counter.Start();
    counter.Stop(1000);
  }
  counter.Stop(5);  // without a Start: bytes, no time
  // Three stops of 1000 bytes plus the unpaired 5 make 3005 bytes in 4 stops.
  EXPECT_EQ(3005u, counter.Bytes());
  EXPECT_EQ(4u, counter.Stops());
  EXPECT_GE(counter.Seconds(), 0.0);
  EXPECT_EQ("Virtual Disk Read Speed", counter.Name());
  counter.Reset();
  EXPECT_EQ(0u, counter.Bytes());
  EXPECT_EQ(0u, counter.Stops());
  EXPECT_EQ(0.0, counter.Seconds());
  EXPECT_EQ(0.0, counter.MBPerSecond());
}

TEST(SpeedCounterTest, LogsItsTotalsOnceWhenDestroyedWithLoggingOn) {
  testsupport::TestMachine machine;
  struct Case {
    const char* name;
    bool logging;
    unsigned long long bytes;  // 0: never stopped
    int lines;
  };
  // 1610612736 bytes are 1.5 times 2^30, hence the 1.50 GiB expected below. The unused counter has
  // logging on but no Stop, so it writes no line.
  for (const Case& c : {Case{"Logged Counter", true, 1610612736ULL, 1}, Case{"Silent Counter", false, 1000, 0},
                        Case{"Unused Counter", true, 0, 0}}) {
    {
      // The inner scope makes the destructor run before the log is read again.
      CMediaSpeedCounter counter;
      counter.Init(c.name, 0);
      counter.Reset();
      if (c.logging) counter.EnableLogging();
      if (c.bytes) {
        counter.Start();
        counter.Stop(c.bytes);
      }
      EXPECT_EQ(0, testsupport::CountOf(machine.Log("DM_SPEED"), c.name)) << "nothing before destruction";
    }
    const std::string log = machine.Log("DM_SPEED");
    EXPECT_EQ(c.lines, testsupport::CountOf(log, c.name)) << log;
  }
  const std::string log = machine.Log("DM_SPEED");
  EXPECT_NE(std::string::npos, log.find("Logged Counter: 1.50 GiB (1610612736 bytes) in ")) << log;
  EXPECT_NE(std::string::npos, log.find(" MB/s")) << log;
}

TEST(SpeedCounterTest, RateIsMegabytesPerSecond) {
  CMediaSpeedCounter counter;
  counter.Init("x", 0);
  counter.Start();
  counter.Stop(64ULL << 20);
  // The time is a divisor in the next check, so it must not be zero. A megabyte is 2^20 bytes
  // here.
  ASSERT_GT(counter.Seconds(), 0.0);
  EXPECT_DOUBLE_EQ(64.0 / counter.Seconds(), counter.MBPerSecond());
}

}  // namespace
