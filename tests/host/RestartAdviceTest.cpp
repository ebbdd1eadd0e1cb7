// The advice a stopped copy prints: every kind of copy repeats every option
// of the stopped one, and each names the right VMs, disks and extents.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "host/copy/RestartAdvice.h"

namespace dmhost {
namespace {

// Checks the text that tells a user how to finish a stopped copy, for a copy into one stream, into
// a set of streams and into volumes. The helpers build a minimal request, a plan of three VMs and
// the progress of a cut disk; the tests vary these and compare the advice, mostly as exact text.
// RestartParts turns the request into the shared command pieces that the three advice functions
// take. A change of wording or of option order therefore breaks these tests.
CopyRequest BaseRequest() {
  CopyRequest r;
  r.snapshotDir = "/snap";
  r.outPath = "/out/copy.stream";
  return r;
}

// Only vm-a has a folder disk here, which decides whether it must be copied again after a stop
// among the disk extents.
CopyPlan ThreeVMs() {
  CopyPlan plan;
  plan.vms = {"vm-a", "vm-b", "vm-c"};
  plan.folderDisks["vm-a"] = {"shared"};
  return plan;
}

// A lastExtent of 0 stands for a stop before any extent of the disk was copied; with 7, the
// restart begins at extent 8.
DiskProgress Disk(const std::string& vm, const std::string& name, uint64_t lastExtent, bool collection = false) {
  DiskProgress d;
  d.vm = vm;
  d.disk = name;
  d.lastExtent = lastExtent;
  d.isCollection = collection;
  return d;
}

// The number of disks per VM matters: it limits the streams a restart command asks for.
const ImageDiskMap kImageDisks = {{"vm-a", {"a1", "a2"}}, {"vm-b", {"b1"}}, {"vm-c", {"c1", "c2", "c3"}}};

// The three advices for one request, each from a stop that needs a restart
// command for the cut disk and one for the VMs left.
std::vector<std::pair<const char*, std::string>> EveryAdvice(const CopyRequest& request) {
  const CopyPlan plan = ThreeVMs();
  const RestartCommand restart = RestartParts(request);
  // The same cut is given twice, here for the single stream and in set.cuts for the set, so both
  // must produce a command for vm-b and one for the VMs left.
  const DiskProgress cut = Disk("vm-b", "b1", 7);
  SetStop set;
  set.streams = 4;
  set.imageDisks = &kImageDisks;
  set.incompleteVMs = {"vm-b", "vm-c"};
  set.cuts["vm-b"] = {{"b1", 7}};
  return {{"one stream", StreamRestartAdvice(restart, plan, {"vm-b", &cut})},
          {"set", SetRestartAdvice(restart, plan, set)},
          {"volumes", VolumeRestartAdvice(request, plan, restart)}};
}

std::vector<std::string> CommandLines(const std::string& advice) {
  std::vector<std::string> lines;
  std::istringstream in(advice);
  for (std::string line; std::getline(in, line);) {
    // The prefix test keeps the commands and drops the indented notes in parentheses, which also
    // start with two spaces.
    if (line.rfind("  dmhost copy ", 0) == 0) lines.push_back(line);
  }
  return lines;
}

TEST(RestartAdviceTest, EveryAdviceRepeatsEveryOptionOfTheStoppedCopy) {
  struct Case {
    const char* option;
    std::function<void(CopyRequest*)> set;
    const char* repeated;
  };
  const Case cases[] = {
      {"--compress", [](CopyRequest* r) { r->compression = "zstd:9"; }, " --compress zstd:9"},
      {"--state-dir", [](CopyRequest* r) { r->stateDir = "/var/my state"; }, " --state-dir '/var/my state'"},
      {"--since", [](CopyRequest* r) { r->sincePath = "/out/base.stream"; }, " --since /out/base.stream"},
      {"--extent-size", [](CopyRequest* r) { r->extentSize = 65536; }, " --extent-size 65536"},
  };
  for (const Case& c : cases) {
    // A fresh request for each case, so that an option set by an earlier case cannot show up in
    // this one's advice.
    CopyRequest request = BaseRequest();
    c.set(&request);
    for (const auto& advice : EveryAdvice(request)) {
      SCOPED_TRACE(std::string(c.option) + " in the advice of a copy into " + advice.first + ":\n" + advice.second);
      const std::vector<std::string> lines = CommandLines(advice.second);
      // Without this check, advice with no command at all would pass, since the loop below would
      // have nothing to look at.
      ASSERT_FALSE(lines.empty());
      for (const std::string& line : lines) EXPECT_NE(line.find(c.repeated), std::string::npos) << line;
    }
  }
}

TEST(RestartAdviceTest, OneStreamRestartsTheCutDiskAndTheVMsLeft) {
  const CopyRequest request = BaseRequest();
  const CopyPlan plan = ThreeVMs();
  const DiskProgress cut = Disk("vm-b", "b1", 7);
  // vm-a comes again for its folder disk, copied after every VM's extents.
  EXPECT_EQ(StreamRestartAdvice(RestartParts(request), plan, {"vm-b", &cut}),
            "To finish the copy, run:\n"
            "  dmhost copy --snapshot /snap --out /out/copy.stream.part2 --vm vm-b --start-extent b1=8\n"
            "  (disk \"b1\" of VM vm-b was cut after extent 7; its other disks are copied again)\n"
            "  dmhost copy --snapshot /snap --out /out/copy.stream.part3 --vm vm-a --vm vm-c\n"
            "then restore /out/copy.stream (with --force) and each part in turn; or run the whole copy again.\n");
}

TEST(RestartAdviceTest, OneStreamStopBeforeAnExtentKeepsTheAskedStartExtent) {
  // Extent 0 plus one would give b1=1 and copy extents the stopped run was told to skip, so the
  // start of 5 from the plan has to win.
  CopyPlan plan = ThreeVMs();
  plan.startExtents = {{"b1", 5}};
  const DiskProgress cut = Disk("vm-b", "b1", 0);
  const std::string advice = StreamRestartAdvice(RestartParts(BaseRequest()), plan, {"vm-b", &cut});
  EXPECT_NE(advice.find("--vm vm-b --start-extent b1=5\n"), std::string::npos) << advice;
}

// All disk extents are done by then, so vm-b, which has no folder disk, is left out. The other two
// share one command without --start-extent, as a folder disk cannot be resumed partway.
TEST(RestartAdviceTest, OneStreamStopInTheFolderDisksCopiesTheirVMsAgain) {
  CopyPlan plan = ThreeVMs();
  plan.folderDisks["vm-c"] = {"data"};
  const DiskProgress cut = Disk("vm-a", "shared", 0, true);
  EXPECT_EQ(StreamRestartAdvice(RestartParts(BaseRequest()), plan, {"vm-a", &cut}),
            "To finish the copy, run:\n"
            "  (folder disk \"shared\" of VM vm-a was cut; folder disks are copied whole, so the VMs whose folder "
            "disks were not copied are copied again)\n"
            "  dmhost copy --snapshot /snap --out /out/copy.stream.part2 --vm vm-a --vm vm-c\n"
            "then restore /out/copy.stream (with --force) and each part in turn; or run the whole copy again.\n");
}

// The cut vm-a has two disks, so its command asks for 2 of the 4 streams. The VMs left have 1 + 3
// = 4 disks and keep all 4. Both cut disks go into one command, each with its own start: a1=4
// after extent 3, a2=10 after extent 9.
TEST(RestartAdviceTest, SetRestartsEachCutVMAloneAndKeepsTheStreamsItsDisksTake) {
  SetStop stop;
  stop.streams = 4;
  stop.imageDisks = &kImageDisks;
  stop.incompleteVMs = {"vm-a", "vm-b", "vm-c"};
  stop.cuts["vm-a"] = {{"a1", 3}, {"a2", 9}};
  EXPECT_EQ(SetRestartAdvice(RestartParts(BaseRequest()), ThreeVMs(), stop),
            "To finish the copy, run:\n"
            "  dmhost copy --snapshot /snap --out /out/copy.stream.part2 --vm vm-a --start-extent a1=4 "
            "--start-extent a2=10 --streams 2\n"
            "  (disk \"a1\" of VM vm-a was cut after extent 3; its other disks are copied again)\n"
            "  (disk \"a2\" of VM vm-a was cut after extent 9; its other disks are copied again)\n"
            "  dmhost copy --snapshot /snap --out /out/copy.stream.part3 --vm vm-b --vm vm-c --streams 4\n"
            "then restore /out/copy.stream (with --force: it names the set of 4 streams) and each part in turn; or "
            "run the whole copy again.\n");
}

// There are no parts here: the command writes to the same output path, hence --force, and names
// each VM of the plan.
TEST(RestartAdviceTest, VolumeCopyIsMadeAgainWholeWithItsOwnOptions) {
  CopyRequest request = BaseRequest();
  request.usedBlocksOnly = true;
  request.logDir = "/logs";
  request.compression = "zstd";
  EXPECT_EQ(VolumeRestartAdvice(request, ThreeVMs(), RestartParts(request)),
            "To finish the copy, run it again whole:\n"
            "  dmhost copy --snapshot /snap --out /out/copy.stream --force --volumes --vm vm-a --vm vm-b --vm vm-c "
            "--used-blocks-only --compress zstd --log-dir /logs\n");
}

}  // namespace
}  // namespace dmhost
