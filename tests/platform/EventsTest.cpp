// Job events and debug events.
#include <string>
#include <vector>

#include "ServicesWorld.h"
#include "interfaces/EvEvent.h"
#include "interfaces/KYRstJobClient.h"

namespace platformtest {
namespace {

TEST_F(PlatformServicesTest, JobEventsAreOneEscapedLineEach) {
  world.Load("");
  KYRstJobClient client;
  // Without a successful init the event is refused with -1 and no line is written; the same call
  // returns 0 once init has succeeded.
  EXPECT_EQ(-1, client.setPendingCauseAndEvent(0x5B000004, 3, 0, false, 300, false, 0, 0, 0, 0));
  EXPECT_TRUE(world.Events(55).empty());  // not initialised: nothing written
  EXPECT_FALSE(client.init("", 55, 2, false, nullptr));

  ASSERT_TRUE(client.init("mgmt.example", 55, 2, false, nullptr));
  client << "a]b[c\\d\ne";
  client << std::string("second");
  // The two streamed arguments wait in the client until this call writes them, in order, into the
  // event's line. Brackets, backslash and newline each become a two-character escape, so an
  // argument can neither close its own bracket early nor break the line.
  EXPECT_EQ(0, client.setPendingCauseAndEvent(0x5B000004, 3, 0, false, 300, false, 0, 0, 0, 0));
  EXPECT_EQ(0, client.setPendingCauseAndEvent(0x4800006A, 1, 2, true, 4, true, 5, 6, 7, 8));
  std::vector<std::string> events = world.Events(55);
  // Stops the test here because both entries are indexed below. Exactly two lines also shows that
  // the newline inside the first argument did not start a third.
  ASSERT_EQ(2u, events.size());
  EXPECT_NE(std::string::npos,
            events[0].find(" job 55 server [mgmt.example] event 0x5B000004 args 2 [a\\]b\\[c\\\\d\\ne] [second] "
                           "fixed [3 0 false 300 false 0 0 0 0]"))
      << events[0];
  // The arguments went with the first event.
  EXPECT_NE(std::string::npos, events[1].find("event 0x4800006A args 0 fixed [1 2 true 4 true 5 6 7 8]")) << events[1];
  EXPECT_EQ(world.jobResults() + "JobEvents_55.txt", KYJobClient::EventsFilePath(55));
}

TEST_F(PlatformServicesTest, DebugEventsGoToTheirLog) {
  world.Load("");
  EvDebug::Debug("int main()", "value [%d]", 7);
  EvDebug::Error("int other()", "%s", "bad");
  std::string log = world.DebugLog();
  EXPECT_EQ(1, Lines(log, " int main(): value [7]"));
  EXPECT_EQ(1, Lines(log, " ERROR int other(): bad"));
}

}  // namespace
}  // namespace platformtest
