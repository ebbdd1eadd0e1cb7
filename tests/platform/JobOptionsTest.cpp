// A job's task options and flags and its job options.
#include <cstring>

#include "ServicesWorld.h"
#include "interfaces/EvTask.h"
#include "interfaces/SchedularInterfaceNet.h"
#include "interfaces/vsJobMgr.h"

namespace platformtest {
namespace {

TEST_F(PlatformServicesTest, TaskOptionsReadAsDeclared) {
  world.Load(R"(<section name="Jobs"><job id="77">
      <taskOption number="1">abc</taskOption>
      <taskOption number="2" fail="true">x</taskOption>
      <taskOption number="3" failOnRead="2">once</taskOption>
    </job></section>)");
  char buffer[8];
  // Fills the buffer with characters that are not terminators, so the string comparison below
  // succeeds only if the call wrote the terminating zero itself.
  std::memset(buffer, 'z', sizeof(buffer));
  // The size includes the terminator: abc needs 4 bytes. With 3 the call fails and leaves the
  // buffer alone instead of storing a shortened ab.
  EXPECT_EQ(1, SchedularInterfaceNet::GetTaskOptionString(77, 1, buffer, 4));  // exactly fits
  EXPECT_STREQ("abc", buffer);
  EXPECT_EQ(0, SchedularInterfaceNet::GetTaskOptionString(77, 1, buffer, 3));  // would be cut
  EXPECT_STREQ("abc", buffer);
  // An option that is not declared counts as success with an empty string, which a caller can tell
  // from the failures below, where the buffer keeps its content.
  EXPECT_EQ(1, SchedularInterfaceNet::GetTaskOptionString(77, 9, buffer, 8));  // not declared
  EXPECT_STREQ("", buffer);
  std::strcpy(buffer, "keep");
  EXPECT_EQ(0, SchedularInterfaceNet::GetTaskOptionString(77, 2, buffer, 8));
  EXPECT_EQ(0, SchedularInterfaceNet::GetTaskOptionString(99, 1, buffer, 8));  // unknown job
  EXPECT_EQ(0, SchedularInterfaceNet::GetTaskOptionString(77, 1, nullptr, 8));
  EXPECT_STREQ("keep", buffer);
  // failOnRead="2" lets the first read succeed and fails the second. The third read fails as well,
  // so the failure lasts until the settings are loaded again.
  EXPECT_EQ(1, SchedularInterfaceNet::GetTaskOptionString(77, 3, buffer, 8));
  EXPECT_EQ(0, SchedularInterfaceNet::GetTaskOptionString(77, 3, buffer, 8));
  EXPECT_EQ(0, SchedularInterfaceNet::GetTaskOptionString(77, 3, buffer, 8));
  world.Load(R"(<section name="Jobs"><job id="77">
      <taskOption number="3" failOnRead="2">once</taskOption></job></section>)");
  EXPECT_EQ(1, SchedularInterfaceNet::GetTaskOptionString(77, 3, buffer, 8));  // a reload counts afresh
}

TEST_F(PlatformServicesTest, TaskFlagsAndJobOptions) {
  world.Load(R"(<section name="Jobs"><job id="77">
      <taskFlag number="10">true</taskFlag>
      <taskFlag number="11">maybe</taskFlag>
      <taskFlag number="12" fail="1">true</taskFlag>
      <restoreOptions flag="1"><virtualServer instanceId="-4"/></restoreOptions>
    </job>
    <job id="78"><restoreOptions flag="x"/></job>
    <job id="79"><restoreOptions flag="4294967296"/></job></section>)");
  EvTask task(77, 0, nullptr, false);
  bool flag = false;
  // Here 0 means success, the reverse of GetTaskOptionString, which returns 1 for it.
  EXPECT_EQ(0, task.getOptionBool(10, flag));
  EXPECT_TRUE(flag);
  EXPECT_EQ(0, task.getOptionBool(13, flag));  // not declared
  EXPECT_FALSE(flag);
  // Starts from true so that a failing call that stored false would be noticed. The text maybe is
  // not a boolean, and fail="1" works like fail="true".
  flag = true;
  EXPECT_NE(0, task.getOptionBool(11, flag));
  EXPECT_NE(0, task.getOptionBool(12, flag));
  EXPECT_TRUE(flag);  // untouched by failures
  EXPECT_NE(0, EvTask(99, 0, nullptr, false).getOptionBool(10, flag));

  vsJobMgr jobs;
  jobs.setJobId("77");
  ASSERT_TRUE(jobs.LoadJobOptions());
  EXPECT_EQ(1, jobs.getRestoreOptions().restoreFlag);
  EXPECT_EQ(-4, jobs.getRestoreOptions().virtualServer.instanceId);
  // Job 78 has a flag that is no number, and job 79 has 4294967296, which is 2 to the power 32 and
  // would wrap to 0 in 32 bits. Job 99 is not declared, and the last two ids are not numbers. Each
  // must fail and leave the flag at 0.
  for (const char* id : {"78", "79", "99", "7x", ""}) {
    vsJobMgr other;
    other.setJobId(id);
    EXPECT_FALSE(other.LoadJobOptions()) << id;
    EXPECT_EQ(0, other.getRestoreOptions().restoreFlag);
  }
}

}  // namespace
}  // namespace platformtest
