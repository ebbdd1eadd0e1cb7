// Service failures turned into debug lines and job events, code by code. The
// real service reports each code (fault injection makes its MountVM fail with
// it); the debug line goes to EvDebug.log, the event to the job events file.
#include <string>
#include <vector>

#include "MountingWorld.h"

namespace mounting {
namespace {

// Checks how a service failure code becomes one debug line and at most one job event. The table
// test makes the service's MountVM fail with a row's code, passes the service and a context to
// CheckVMInfoError and compares both outputs with the row. An archive file is opened first in each
// test, because the open is what gives the reader its service. The remaining tests cover a job
// client that cannot start and failures that arrive through the reader's own MountVM and
// OpenArchiveFile.
const char kOrigin[] = "void DataReaderVSBase::CheckVMInfoError(IVMInfo*, MountCtx&): ";
// The same tail is expected on every event, whatever its code. It starts with a space because
// EventLine appends it directly after the arguments.
const char kFixed[] = " fixed [3 0 false 300 false 0 0 0 0]";

// Sent as the single argument of the event for code 169, in place of the bare VM name. It is
// compared character by character, including the double spaces between sentences.
const std::string kTemplateA =
    "Unable to open the disk(s) for virtual machine [vm-one] for SAN access.  It may be necessary to restart "
    "services on the StoreNode.";
// Argument for code 213, where the VDDK is too new for the host.
const std::string kTemplateB =
    "Unable to open the disk(s) for virtual machine [vm-one].  VDDK version 6.5 or higher cannot be used to access "
    "virtual machines on hosts running ESX 5.1 or lower.";
// Argument for code 214, the opposite case, where the VDDK is too old.
const std::string kTemplateC =
    "Unable to open the disk(s) for virtual machine [vm-one].  VDDK version 6.5 is required to access virtual "
    "machines on host version 6.5.  The VDDK will be auto updated.  It may be necessary to restart services on the "
    "StoreNode.";

struct ErrorCase {
  int code;
  // Only the debug line of code 16 shows it. That code therefore has a second row with an empty
  // host, which must give empty brackets and still raise the event.
  std::string hostName;  // the context's hostCredentials.sHostName
  std::string debugLine;
  // Not unique per code: 169, 213 and 214 share 0x4800006A and differ only in their argument text,
  // while 23 and 170 share 0x5B00001E and differ only in the debug line.
  unsigned int eventCode;  // 0: no event
  std::vector<std::string> eventArgs;
};

// Rows that pass vm expect the VM name as the event's one argument; rows with {} expect an event
// with no arguments. The unknown codes include 0, negative values, 6 from a gap in the known range
// and 215 just past its end, so a lookup by index alone would not pass.
std::vector<ErrorCase> Cases() {
  const std::vector<std::string> vm = {"vm-one"};
  return {
      {1, "esx-a", "VM [vm-one] was not found.", 0x5B000004, vm},
      {2, "esx-a", "VM [vm-one] is Non Windows machine.  Volume/File Mount is not supported.", 0x5B000006, vm},
      {3, "esx-a", "Don't have Enough space for Job Completion.", 0x5B000005, vm},
      {4, "esx-a", "VSS Failed.", 0x5B000008, vm},
      {5, "esx-a", "VCBMounter Failed", 0x5B000007, vm},
      {9, "esx-a", "Files with same names are present to be backed-up", 0x5B00000C, vm},
      {11, "esx-a", "Failed to create the shadow.  Backup is failing.", 0x5B000009, {}},
      {12, "esx-a", "VCBMounter Not present..Failing the backup.", 0x5B000014, {}},
      {13, "esx-a", "Proxy mount path error", 0x5B000017, {}},
      {15, "esx-a", "VM Version is too low", 0x5B000018, vm},
      {16, "esx-a", "VM [vm-one] config file path is invalid on [esx-a]", 0x5B000019, vm},
      {16, "", "VM [vm-one] config file path is invalid on []", 0x5B000019, vm},
      {17, "esx-a", "Error creating VM [vm-one] snapshot.", 0x5B00001A, vm},
      {18, "esx-a", "Error with VM [vm-one] change tracking.", 0x5B00001B, vm},
      {19, "esx-a", "Error connecting to VM [vm-one]", 0x5B00001C, vm},
      {21, "esx-a", "Error downloading VM [vm-one] config file.", 0x5B00001D, vm},
      {23, "esx-a", "Error opening VM [vm-one] disk", 0x5B00001E, vm},
      {27, "esx-a", "Error registering VM [vm-one]", 0x5B000020, vm},
      {28, "esx-a", "Error reading SNAP metadata", 0x5B00001F, {}},
      {29, "esx-a", "Error with vol snap info", 0x5B00002C, {}},
      {30, "esx-a", "Error mounting snap volumes", 0x5B00002D, {}},
      {31, "esx-a", "Failed to get VM list from snapshot.", 0x5B00002E, {}},
      {32, "esx-a", "Failed to get Datastore list for snapshot.", 0x5B00002F, {}},
      {33, "esx-a", "Failed to create hardware snapshot.", 0x5B000030, {}},
      {169,
       "esx-a",
       "Error opening VM [vm-one] disk for SAN access.  It may be necessary to restart services on the StoreNode.",
       0x4800006A,
       {kTemplateA}},
      {170, "esx-a", "Error opening VM [vm-one] disk for SAN access.  SAN is only supported for physical machines.",
       0x5B00001E, vm},
      {213,
       "esx-a",
       "Error opening VM [vm-one] disk.  The VDDK version is too high for the host version.",
       0x4800006A,
       {kTemplateB}},
      {214,
       "esx-a",
       "Error opening VM [vm-one] disk.  The VDDK version is too low for the host version.",
       0x4800006A,
       {kTemplateC}},
      // Unknown codes: the debug line only.
      {0, "esx-a", "Unknown VMInfo error [0]", 0, {}},
      {6, "esx-a", "Unknown VMInfo error [6]", 0, {}},
      {215, "esx-a", "Unknown VMInfo error [215]", 0, {}},
      {100000, "esx-a", "Unknown VMInfo error [100000]", 0, {}},
      {-5, "esx-a", "Unknown VMInfo error [-5]", 0, {}},
      {-1, "esx-a", "Unknown VMInfo error [-1]", 0, {}},
  };
}

// Lets GoogleTest print the code for a failing row instead of the raw bytes of the struct.
void PrintTo(ErrorCase const& c, std::ostream* os) { *os << "code " << c.code; }

// The events file escapes brackets inside an argument.
std::string Escaped(std::string const& text) {
  std::string out;
  for (char ch : text) {
    // The backslash is escaped along with the brackets, so the bracket that ends an argument
    // cannot be confused with one inside it. "[vm-one]" within a template becomes "\[vm-one\]".
    if (ch == '[' || ch == ']' || ch == '\\') out += '\\';
    out += ch;
  }
  return out;
}

// Rebuilds the part of the events file line that depends on the row. Code 1 gives "event
// 0x5B000004 args 1 [vm-one]" and code 11 gives "event 0x5B000009 args 0", each followed by the
// fixed tail.
std::string EventLine(ErrorCase const& c) {
  // Large enough for "0x", eight hex digits and the terminator, 11 bytes in all.
  char code[16];
  std::snprintf(code, sizeof(code), "0x%08X", c.eventCode);
  std::string line = std::string("event ") + code + " args " + std::to_string(c.eventArgs.size());
  for (std::string const& arg : c.eventArgs) line += " [" + Escaped(arg) + "]";
  return line + kFixed;
}

// Only MountVM is made to fail, for example with "MountVM:23", so opening an archive file and
// mounting its snapshot still succeed.
std::string FailMountVMWith(int code) {
  return std::string(kStandardApplication) + kStandardJob +
         "<section name=\"VMInfo\"><value name=\"sFailOperation\">MountVM:" + std::to_string(code) +
         "</value></section>";
}

// A reader with an opened archive file whose service's MountVM just failed
// with the case's code.
class VMInfoErrorTest : public MountingTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(VMInfoErrorTest, LogsTheCodeAndRaisesItsEvent) {
  ErrorCase const& c = GetParam();
  world.Load(FailMountVMWith(c.code));
  std::unique_ptr<TestReader> reader = world.NewReader();
  ASSERT_EQ(0, reader->OpenArchiveFile(World::Init(), World::Open(3)));
  // The next calls go straight through this pointer, so a missing service has to stop the test
  // here.
  ASSERT_NE(nullptr, reader->m_pVMInfo);

  MountCtx ctx;
  ctx.vmGuid = kVmGuid;
  // The service returns 0 for the injected failure. The code itself is not in the return value;
  // CheckVMInfoError obtains it from the service it is given.
  ASSERT_EQ(0, reader->m_pVMInfo->MountVM(ctx));
  // Filled in after the failed call, so the names that appear in the messages are the test's own
  // values and not something the service wrote. The single disk filter gives the later size
  // comparison something to lose.
  ctx.vmName = "vm-one";
  ctx.hostCredentials.sHostName = c.hostName;
  ctx.hostCredentials.sServerName = "esx-server";
  ctx.jobResultsFolder = "/jr/";
  ctx.diskFilters.push_back(SDiskFilter());
  // A copy taken just before the call, since the method receives the context by non-const
  // reference and could change it.
  MountCtx before = ctx;

  reader->CheckVMInfoError(reader->m_pVMInfo, ctx);

  EXPECT_EQ(1, Lines(world.DebugLog(), kOrigin + c.debugLine)) << world.DebugLog();
  std::vector<std::string> events = world.Events();
  if (c.eventCode == 0) {
    // The streamed front() is evaluated only when the expectation fails, which means that the
    // vector is not empty.
    EXPECT_TRUE(events.empty()) << events.front();
  } else {
    ASSERT_EQ(1u, events.size());
    // Searched for as a substring, because the line also carries the job and the server. Since
    // count, arguments and tail are matched in one piece, an extra or missing argument is still
    // noticed.
    EXPECT_NE(std::string::npos, events[0].find(EventLine(c))) << events[0] << "\nwanted: " << EventLine(c);
    EXPECT_NE(std::string::npos, events[0].find("job 4711 server [mgmt.example]")) << events[0];
  }
  // Makes sure that a missing event for an unknown code comes from the mapping and not from a job
  // client that failed to start.
  EXPECT_EQ(0, Lines(world.ReaderLog(), "JobClient initialization failed"));

  // The context is left as it was.
  EXPECT_EQ(before.vmName, ctx.vmName);
  EXPECT_EQ(before.vmGuid, ctx.vmGuid);
  EXPECT_EQ(before.hostCredentials.sHostName, ctx.hostCredentials.sHostName);
  EXPECT_EQ(before.hostCredentials.sServerName, ctx.hostCredentials.sServerName);
  EXPECT_EQ(before.jobResultsFolder, ctx.jobResultsFolder);
  // Only the sizes of the two vectors are compared, so a change inside an element would not be
  // noticed here.
  EXPECT_EQ(before.diskFilters.size(), ctx.diskFilters.size());
  EXPECT_EQ(before.failures.size(), ctx.failures.size());
}

INSTANTIATE_TEST_SUITE_P(Table, VMInfoErrorTest, ::testing::ValuesIn(Cases()),
                         [](::testing::TestParamInfo<ErrorCase> const& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names and requires them to be unique. The minus sign becomes "m", so
                           // -5 gives Codem5, and the second row for code 16 becomes Code16NoHost.
                           std::string name = "Code" + std::to_string(info.param.code);
                           for (char& ch : name) {
                             if (ch == '-') ch = 'm';
                           }
                           if (info.param.hostName.empty()) name += "NoHost";
                           return name;
                         });

// A job client that cannot be initialised: the line says so, the code is
// still mapped to its debug line, and no event reaches the job.
TEST_F(MountingTest, JobClientInitFailureStillWritesTheDebugLine) {
  // Code 23 would normally raise an event, so the empty events file below can only be due to the
  // job client.
  world.Load(FailMountVMWith(23) + "<section name=\"JobClient\"><value name=\"nFailInit\">1</value></section>");
  std::unique_ptr<TestReader> reader = world.NewReader();
  ASSERT_EQ(0, reader->OpenArchiveFile(World::Init(), World::Open(3)));
  MountCtx ctx;
  ctx.vmGuid = kVmGuid;
  ASSERT_EQ(0, reader->m_pVMInfo->MountVM(ctx));
  ctx.vmName = "vm-one";
  reader->CheckVMInfoError(reader->m_pVMInfo, ctx);
  EXPECT_EQ(1, Lines(world.ReaderLog(), "JobClient initialization failed"));
  EXPECT_EQ(1, Lines(world.DebugLog(), std::string(kOrigin) + "Error opening VM [vm-one] disk"));
  EXPECT_TRUE(world.Events().empty());
}

// Through the real road: a failed VM mount and a failed snapshot mount both
// end in their event.
TEST_F(MountingTest, FailedVMMountRaisesTheServiceCode) {
  world.Load(FailMountVMWith(23));
  std::unique_ptr<TestReader> reader = world.NewReader();
  ASSERT_EQ(0, reader->OpenArchiveFile(World::Init(), World::Open(3)));
  DataReaderVMCtx out;
  // The reader turns the service's failure into -1 and calls the code mapping itself, without the
  // test's help.
  EXPECT_EQ(-1, reader->MountVM(kVmGuid, out, {}));
  EXPECT_EQ(1, Lines(world.ReaderLog(), "DataReaderVSBase::MountVM: MountVM failed. Hard failure."));
  std::vector<std::string> events = world.Events();
  ASSERT_EQ(1u, events.size());
  // The space after the 1 ends the number, so a count such as 10 would not match.
  EXPECT_NE(std::string::npos, events[0].find("event 0x5B00001E args 1 ")) << events[0];
  // A VM that failed to mount must not be recorded, or the teardown would try to unmount it.
  EXPECT_TRUE(reader->m_mapMountedVMs.empty());
}

TEST_F(MountingTest, FailedSnapshotMountRaisesTheServiceCode) {
  // No fault is injected here. The only snapshot listed belongs to archive file 99, so mounting
  // file 3 makes the service report code 28 by itself, whose debug line and event 0x5B00001F match
  // that row of the table.
  world.Load(std::string(kStandardApplication) + kStandardJob +
             "<section name=\"Snapshots\"><snapshot archiveFileId=\"99\" jobId=\"1\" dir=\"snaps/s3\"/></section>");
  std::unique_ptr<TestReader> reader = world.NewReader();
  EXPECT_EQ(-1, reader->OpenArchiveFile(World::Init(), World::Open(3)));
  std::string log = world.ReaderLog();
  EXPECT_EQ(1, Lines(log, "DataReaderVSBase::MountSnap: VMInfo::MountSnap() failed."));
  EXPECT_EQ(1, Lines(log, "DataReaderVSBase::OpenArchiveFile: Failed to mount path to read data."));
  EXPECT_EQ(1, Lines(world.DebugLog(), std::string(kOrigin) + "Error reading SNAP metadata"));
  std::vector<std::string> events = world.Events();
  ASSERT_EQ(1u, events.size());
  EXPECT_NE(std::string::npos, events[0].find(std::string("event 0x5B00001F args 0") + kFixed)) << events[0];
  // Nothing is kept and the service is released.
  EXPECT_TRUE(reader->m_vecSnapMountCtx.empty());
  // The file's entry stays in the list but unmarked, so it does not pass for mounted.
  EXPECT_FALSE(reader->m_vecAFileIDs.front().mounted);
  EXPECT_EQ(nullptr, reader->m_pVMInfo);
  EXPECT_EQ(1, Lines(world.ServiceLog(), "Delete"));
}

}  // namespace
}  // namespace mounting
