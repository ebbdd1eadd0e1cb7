// The platform's foundation: the settings file, the logger and the stop event.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "TestSupport.h"
#include "interfaces/KYlog.h"
#include "interfaces/KyEvent.h"
#include "platform/settings/Settings.h"
#include "platform/strings/TextNumbers.h"

using platform::Settings;
using testsupport::CountOf;
using testsupport::TempDir;
using testsupport::TestMachine;

namespace {

TEST(Settings, MalformedFilesAreRefusedWithFileLineAndProblem) {
  TempDir dir;
  const std::pair<const char*, const char*> cases[] = {
      {"<settings>\n<section name=\"A\">\n<value name=\"x\">1</value>\n</settings>\n", ":4: "},
      {"<other/>\n", ":1: the root element must be <settings>"},
      {"<settings>\n  <section>\n  </section>\n</settings>\n", ":2: <section> without a name attribute"},
      {"<settings>\n<section name=\"A\">\n\n<value>1</value></section></settings>", ":4: <value> without a name"},
  };
  for (const auto& c : cases) {
    std::string path = dir / "settings.xml";
    testsupport::WriteFile(path, c.first);
    std::string error;
    EXPECT_FALSE(Settings::Load(path, &error)) << c.first;
    EXPECT_NE(std::string::npos, error.find(path + c.second)) << error;
  }
  std::string error;
  EXPECT_FALSE(Settings::Load(dir / "missing.xml", &error));
  EXPECT_NE(std::string::npos, error.find("missing.xml: cannot open the settings file"));
  // The settings are shared by the whole process through static calls, so the test drops them
  // before the next one runs.
  Settings::Reset();
}

TEST(Settings, LookupsAndAFailedLoadKeepsThePreviousSettings) {
  std::string error;
  ASSERT_TRUE(Settings::LoadFromString(
      "<settings><section name=\"S\"><value name=\"n\">0x10</value><value name=\"bad\">12abc</value>"
      "<value name=\"t\">text</value></section></settings>",
      "test", &error))
      << error;
  // The text 0x10 is read as hexadecimal, giving 16. The text 12abc is not cut to 12: a value that
  // is not a number throughout gives the caller's default, just as a missing one does.
  EXPECT_EQ(16, Settings::GetNumber("S", "n", -1));
  EXPECT_EQ(-1, Settings::GetNumber("S", "bad", -1));
  EXPECT_EQ(-1, Settings::GetNumber("S", "missing", -1));
  EXPECT_EQ("text", Settings::GetString("S", "t", ""));
  EXPECT_EQ("dflt", Settings::GetString("Other", "t", "dflt"));
  // The root element is never closed, so this load fails; the lookup after it must still find the
  // text loaded before.
  EXPECT_FALSE(Settings::LoadFromString("<settings>", "broken", &error));
  EXPECT_EQ("text", Settings::GetString("S", "t", ""));
  Settings::Reset();
  EXPECT_EQ("", Settings::GetString("S", "t", ""));
}

TEST(Logger, LevelsJobIdAndOneLinePerCall) {
  // The level comes from the setting whose name is handed to InitKYlog. With 2, the calls at
  // levels 1, 2 and -1 are written, while level 3 and the call without a definition are not: three
  // lines in all.
  TestMachine machine("", "<value name=\"nTESTLEVEL\">2</value>");
  _KyLogDef def;
  // The log is read back as DM_TEST below, so the tab and what follows it must not become part of
  // the file name. The job id 77 given here is replaced by 4711 before the first line is written.
  InitKYlog(&def, "DM_TEST\tsuffix", "nTESTLEVEL", 77);
  KYlogSetJobID(&def, 4711);
  KYlog(&def, 1, "one %d", 1);
  KYlog(&def, 2, "two");
  KYlog(&def, 3, "three");
  KYlog(&def, -1, "always");
  KYlog(nullptr, 1, "dropped");
  std::string log = machine.Log("DM_TEST");
  EXPECT_EQ(3, CountOf(log, "\n"));
  EXPECT_NE(std::string::npos, log.find(" " + std::to_string(getpid()) + " "));
  EXPECT_NE(std::string::npos, log.find(" 4711 one 1\n"));
  EXPECT_NE(std::string::npos, log.find(" 4711 two\n"));
  EXPECT_EQ(std::string::npos, log.find("three"));
  EXPECT_NE(std::string::npos, log.find(" 4711 always\n"));
}

TEST(Logger, LinesFromManyThreadsNeverInterleave) {
  TestMachine machine;
  _KyLogDef def;
  InitKYlog(&def, "DM_TEST", "nTESTLEVEL", 1);
  // Each line is counted with its closing bracket and newline, so a line split by another thread
  // would not match. Four threads of 50 lines must give 200 whole ones.
  std::string payload(3000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) KYlog(&def, 1, "<%s>", payload.c_str());
    });
  }
  // The threads use def and payload by reference, and the log is complete only once they have all
  // ended, so the joins come before the read.
  for (auto& t : threads) t.join();
  std::string log = machine.Log("DM_TEST");
  EXPECT_EQ(200, CountOf(log, "<" + payload + ">\n"));
}

// The logger keeps its files open between lines: a file removed under it, a
// log folder moved by new settings and a forked child must each still get
// their lines in the right file with the right process id.
TEST(Logger, KeptOpenFilesFollowRemovalNewSettingsAndFork) {
  TestMachine machine;
  _KyLogDef def;
  InitKYlog(&def, "DM_TEST", "nTESTLEVEL", 1);
  KYlog(&def, 1, "before removal");
  // Removing a file that is still open takes away only its name; a logger that kept writing to the
  // old descriptor would lose its lines. The next line must therefore land in a new file, which
  // cannot hold the earlier one.
  ASSERT_EQ(0, unlink((machine.logDir() + "/DM_TEST.log").c_str()));
  KYlog(&def, 1, "after removal");
  EXPECT_NE(std::string::npos, machine.Log("DM_TEST").find(" after removal\n"));
  EXPECT_EQ(std::string::npos, machine.Log("DM_TEST").find("before removal"));

  TempDir moved;
  ASSERT_TRUE(Settings::LoadFromString(
      "<settings><section name=\"Logging\"><value name=\"sLogDir\">" + moved.path() + "</value></section></settings>",
      "test", nullptr));
  KYlog(&def, 1, "in the moved folder");
  EXPECT_EQ(std::string::npos, machine.Log("DM_TEST").find("moved"));

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A process id remembered from before the fork would be the parent's, so the check below looks
    // for the child's own id.
    KYlog(&def, 1, "from the child");
    // _exit ends the child at once, without returning through the test or running exit handlers,
    // so the parent's objects are not destroyed a second time.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  std::string movedLog = testsupport::ReadFile(moved / "DM_TEST.log");
  EXPECT_NE(std::string::npos, movedLog.find(" in the moved folder\n"));
  EXPECT_NE(std::string::npos, movedLog.find(" " + std::to_string(child) + " "));
  EXPECT_NE(std::string::npos, movedLog.find(" from the child\n"));
  // The settings loaded above still name the moved folder, so the machine is reloaded before that
  // object goes out of scope.
  machine.Reload("");
}

// A signal handler receives only the signal number, so it reaches the event through this global,
// which must point to a live event as long as the handler is installed.
KyEvent* g_event = nullptr;
void OnSignal(int) { g_event->Set(); }

TEST(StopEvent, PollsWithoutBlockingAndIsSetFromASignalHandler) {
  KyEvent event;
  EXPECT_EQ(KyEvent::kTimeout, event.Wait(0));
  EXPECT_EQ(KyEvent::kTimeout, event.Wait(20));
  g_event = &event;
  struct sigaction action = {};
  struct sigaction previous = {};
  action.sa_handler = OnSignal;
  ASSERT_EQ(0, sigaction(SIGUSR1, &action, &previous));
  // raise returns only after the handler has run in this thread, so the event is set before the
  // old action is restored and the poll with a zero timeout finds it.
  raise(SIGUSR1);
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(KyEvent::kSignaled, event.Wait(0));
  // Clears what the signal set, so the next wait can succeed only through the thread. Either may
  // come first; the 5000 is just an upper limit.
  event.Reset();
  std::thread setter([&] { event.Set(); });
  EXPECT_EQ(KyEvent::kSignaled, event.Wait(5000));
  setter.join();
}

}  // namespace

// The hex the on-disk messages name: padded to at least the width asked,
// never cut, the letter case as asked.
TEST(HexText, PadsToTheWidthAndNeverCuts) {
  EXPECT_EQ("0x0", platform::HexText(0, 1));
  EXPECT_EQ("0x05", platform::HexText(5, 2));
  EXPECT_EQ("0x0025", platform::HexText(0x25, 4));
  EXPECT_EQ("0x00c0ffee", platform::HexText(0xc0ffee, 8));
  // Only the digits follow the letter case; the prefix keeps its small x.
  EXPECT_EQ("0xA000000C", platform::HexText(0xa000000c, 8, platform::HexCase::kUpper));
  // Nine digits, more than 32 bits hold, so the value must pass through at full width.
  EXPECT_EQ("0x200000001", platform::HexText(0x200000001, 1));
  EXPECT_EQ("0x12345", platform::HexText(0x12345, 2));
}
