// What the file-collection reader writes for one disk: the container item,
// one item per node with its attributes and data, and what a stop, a
// refused write or a failed read leave in the stream.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>

#include "FcFixture.h"
#include "interfaces/CFileCollection.h"

namespace fctest {
namespace {

const std::string kGuid = kVmGuid;
const std::string kVm = "\\" + kGuid;
const std::string kColl = kVm + "\\coll";

class FcStreaming : public FcJob {
 protected:
  void SetUp() override {
    WriteVm({"coll"});
    testsupport::MakeDirs(vmDir() + "/coll");
  }
  std::string Dir() const { return vmDir() + "/coll"; }
  // Requests the disk and decodes the stream.
  DecodedStream Run(int expectedStatus = 0) {
    EXPECT_TRUE(Open());
    EXPECT_EQ(expectedStatus, Request(kGuid + "\\coll")) << Log();
    DecodedStream s = Finish(expectedStatus == 0);
    EXPECT_TRUE(s.ok) << s.error;
    return s;
  }
};

TEST_F(FcStreaming, EmptyCollectionIsItsContainerOnly) {
  DecodedStream s = Run();
  EXPECT_EQ(
      "vm " + kVm + "\neof complete\nitem " + kColl + " size=0\neof complete\ndiskdone coll \nvmdone " + kGuid + "\n",
      s.Joined());
  EXPECT_NE(std::string::npos, Log().find("Sending disk/volume [coll]"));
  EXPECT_NE(std::string::npos, Log().find("Done sending disk/volume [coll]"));
  EXPECT_NE(std::string::npos, Log().find("FileContainer Header [" + kColl + "], size [0]"));
}

struct SizeCase {
  size_t size;
  const char* dataEvents;  // the node's records between header and marker
};

class FcNodeSizes : public FcStreaming, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(FcNodeSizes, DataComesInPiecesOfAtMost4096) {
  std::string bytes;
  for (size_t i = 0; i < GetParam().size; ++i) bytes += static_cast<char>('a' + i % 26);
  testsupport::WriteFile(Dir() + "/f", bytes);
  DecodedStream s = Run();
  std::string expected = "item " + kColl + "\\f size=" + std::to_string(GetParam().size) + "\n" +
                         GetParam().dataEvents + "eof complete\ndiskdone";
  EXPECT_NE(std::string::npos, s.Joined().find(expected)) << s.Joined();
  EXPECT_EQ(bytes, s.content[kColl + "\\f"]);
}

INSTANTIATE_TEST_SUITE_P(Sizes, FcNodeSizes,
                         ::testing::Values(SizeCase{0, ""}, SizeCase{1, "data 1\n"}, SizeCase{4096, "data 4096\n"},
                                           SizeCase{8292, "data 4096\ndata 4096\ndata 100\n"}));

TEST_F(FcStreaming, TreeNodesCarryKindModeOwnerAndTimes) {
  testsupport::WriteFile(Dir() + "/b dir/with space.txt", "spaced");
  testsupport::MakeDirs(Dir() + "/a-empty");
  testsupport::WriteFile(Dir() + "/c.sh", "#!/bin/sh\n");
  ASSERT_EQ(0, chmod((Dir() + "/c.sh").c_str(), 0751));
  ASSERT_EQ(0, symlink("/etc/passwd", (Dir() + "/d-link").c_str()));
  struct timespec times[2] = {{1000000000, 111}, {1234567890, 987654321}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, (Dir() + "/c.sh").c_str(), times, 0));
  ASSERT_EQ(0, mkfifo((Dir() + "/e-fifo").c_str(), 0644));

  DecodedStream s = Run();
  // Depth first, sorted by name at each level; the FIFO is skipped.
  std::vector<std::string> items;
  for (const std::string& e : s.events) {
    if (e.compare(0, 5 + kColl.size() + 1, "item " + kColl + "\\") == 0) items.push_back(e);
  }
  EXPECT_EQ((std::vector<std::string>{"item " + kColl + "\\a-empty size=0", "item " + kColl + "\\b dir size=0",
                                      "item " + kColl + "\\b dir/with space.txt size=6",
                                      "item " + kColl + "\\c.sh size=10", "item " + kColl + "\\d-link size=11"}),
            items);
  EXPECT_NE(std::string::npos, CollectionLog().find("Skipping [e-fifo] of collection [coll]: it is a FIFO"));

  const vsstream::FCFileHeader& script = s.headers[kColl + "\\c.sh"];
  EXPECT_EQ(SFileNode::kNodeFile, script.p3);
  EXPECT_EQ(0751u, script.attributes[0]);                            // parameter 12: permission bits
  EXPECT_EQ(static_cast<uint64_t>(getuid()), script.attributes[1]);  // 13: owner
  EXPECT_EQ(static_cast<uint64_t>(getgid()), script.attributes[2]);  // 14: group
  EXPECT_EQ(1234567890u, script.p9);                                 // modification time, seconds
  EXPECT_EQ(987654321u, script.attributes[3]);                       // 15: its nanoseconds
  EXPECT_EQ(1000000000u, script.attributes[5]);                      // 17: access time (attr6, crossed)
  EXPECT_EQ(4u, script.attributes[4]);                               // 16: sequence number (attr7, crossed)
  EXPECT_EQ(111u, script.attributes[6]);                             // 18: access nanoseconds

  EXPECT_EQ(SFileNode::kNodeFolder, s.headers[kColl + "\\a-empty"].p3);
  // A link is its own target text, never what it points to.
  EXPECT_EQ(SFileNode::kNodeLink, s.headers[kColl + "\\d-link"].p3);
  EXPECT_EQ("/etc/passwd", s.content[kColl + "\\d-link"]);
  EXPECT_EQ("spaced", s.content[kColl + "\\b dir/with space.txt"]);
}

TEST_F(FcStreaming, SocketsAreSkipped) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::string path = Dir() + "/s";
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(0, bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr));
  testsupport::WriteFile(Dir() + "/t", "t");
  DecodedStream s = Run();
  close(fd);
  EXPECT_EQ(0, s.Count("item " + kColl + "\\s "));
  EXPECT_EQ(1, s.Count("item " + kColl + "\\t "));
  EXPECT_NE(std::string::npos, CollectionLog().find("Skipping [s] of collection [coll]: it is a socket"));
  // Left out of the copy, so named for the job's outcome.
  ASSERT_EQ(1u, s.notes.leftOut);
  EXPECT_EQ(kColl + "\\s", s.notes.first.at(0).name);
  EXPECT_EQ("it is a socket", s.notes.first.at(0).why);
}

// A stop still returns 0, but the cut disk is neither reported completed
// nor marked processed: asked again, it is sent whole.
// A folder reached again (here the disk's own folder bound below itself)
// is passed over and named: the walk ends, each folder copied once.
TEST_F(FcStreaming, FolderReachedTwiceIsCopiedOnce) {
  testsupport::WriteFile(Dir() + "/f", "once");
  testsupport::MakeDirs(Dir() + "/sub/loop");
  if (mount(Dir().c_str(), (Dir() + "/sub/loop").c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "a bind mount needs the right to mount: " << std::strerror(errno);
  }
  struct Unmount {
    std::string at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{Dir() + "/sub/loop"};
  DecodedStream s = Run();
  EXPECT_EQ(1, s.Count("item " + kColl + "\\f "));
  EXPECT_EQ(1, s.Count("item " + kColl + "\\sub "));
  EXPECT_EQ(0, s.Count("item " + kColl + "\\sub/loop"));
  EXPECT_EQ(1, s.Count("diskdone coll"));
  ASSERT_EQ(1u, s.notes.leftOut);
  EXPECT_EQ(kColl + "\\sub/loop", s.notes.first.at(0).name);
}

TEST_F(FcStreaming, StopBeforeTheFirstNodeSendsTheContainerOnlyAndLeavesTheDiskToDo) {
  testsupport::WriteFile(Dir() + "/f", "data");
  ASSERT_TRUE(Open());
  stop_.Set();
  EXPECT_EQ(0, Request(kGuid + "\\coll")) << Log();
  stop_.Reset();
  EXPECT_EQ(0, Request(kGuid + "\\coll")) << Log();
  DecodedStream s = Finish(false);
  EXPECT_EQ(2, s.Count("item " + kColl + " "));
  EXPECT_EQ(1, s.Count("item " + kColl + "\\f "));
  EXPECT_EQ("data", s.content[kColl + "\\f"]);
  EXPECT_EQ("diskdone coll ", s.events[s.events.size() - 2]);
  EXPECT_EQ(1, s.Count("diskdone coll"));
  EXPECT_EQ(1, s.Count("vmdone"));
  EXPECT_EQ(std::string::npos, Log().find("already processed"));
  EXPECT_NE(std::string::npos, Log().find("Received job interruption flag..."));
}

// Changes a node's file the moment its header is sent: after the node was
// listed (its size taken) and before its data is read.
class ChangeAtHeader : public PipelineObserver {
 public:
  ChangeAtHeader(std::string item, std::function<void()> change) : item_(std::move(item)), change_(std::move(change)) {}
  void OnCollectionItem(const std::string& name, unsigned long long, long long) override {
    if (name == item_) change_();
  }

 private:
  std::string item_;
  std::function<void()> change_;
};

struct ChangeCase {
  const char* what;
  std::string before;  // the file when listed
  std::function<void(const std::string&)> change;
  std::string sent;  // the node's data in the stream
  const char* why;   // in the note; "" for no note
};

class FcChangedNodes : public FcStreaming, public ::testing::WithParamInterface<ChangeCase> {};

// No item holds more than its header's size, so the stream verifies and
// restores; a file that changed while read is named for the job's outcome.
TEST_P(FcChangedNodes, AreSentUpToTheirSizeAndNamed) {
  const ChangeCase& c = GetParam();
  testsupport::WriteFile(Dir() + "/f", c.before);
  testsupport::WriteFile(Dir() + "/g", "next");
  ASSERT_TRUE(Open());
  ChangeAtHeader change(kColl + "\\f", [&] { c.change(Dir() + "/f"); });
  pipe_->SetObserver(&change);
  EXPECT_EQ(0, Request(kGuid + "\\coll")) << Log();
  pipe_->SetObserver(nullptr);
  DecodedStream s = Finish();
  ASSERT_TRUE(s.ok) << s.error;
  EXPECT_EQ(c.sent, s.content[kColl + "\\f"]);
  EXPECT_EQ("next", s.content[kColl + "\\g"]);
  EXPECT_EQ(0, s.Count("eof failed"));
  EXPECT_EQ(1, s.Count("diskdone coll"));
  if (*c.why == '\0') {
    EXPECT_EQ(0u, s.notes.Total());
    return;
  }
  EXPECT_EQ(1u, s.notes.changed);
  ASSERT_EQ(1u, s.notes.first.size());
  EXPECT_EQ(kColl + "\\f", s.notes.first[0].name);
  EXPECT_NE(std::string::npos, s.notes.first[0].why.find(c.why)) << s.notes.first[0].why;
  EXPECT_NE(std::string::npos, Log().find("Node [" + kColl + "\\f] changed while it was read: " + c.why)) << Log();
}

void Append(const std::string& path, const std::string& more) {
  std::string now = testsupport::ReadFile(path);
  testsupport::WriteFile(path, now + more);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, FcChangedNodes,
    ::testing::Values(
        ChangeCase{"grew", "0123456789", [](const std::string& p) { Append(p, std::string(5000, 'g')); }, "0123456789",
                   "it grew while it was read"},
        ChangeCase{"grew from empty", "", [](const std::string& p) { Append(p, "late"); }, "",
                   "it grew while it was read"},
        ChangeCase{"shrank", std::string(10000, 's'), [](const std::string& p) { testsupport::WriteFile(p, "abc"); },
                   "abc", "it shrank while it was read: 3 of its 10000 bytes were sent"},
        ChangeCase{"unchanged", std::string(9000, 'u'), [](const std::string&) {}, std::string(9000, 'u'), ""}),
    [](const ::testing::TestParamInfo<ChangeCase>& info) {
      std::string name = info.param.what;
      for (char& ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name;
    });

struct FailureCase {
  const char* setting;  // section FileCollection
  const char* logLine;  // the reader's line
  int failedMarkers;    // "eof failed" records
};

class FcNodeFailures : public FcStreaming, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FcNodeFailures, FailTheDiskAndCloseTheItem) {
  testsupport::WriteFile(Dir() + "/a", "first");
  testsupport::WriteFile(Dir() + "/b", "second");
  testsupport::WriteFile(Dir() + "/c", "third");
  WriteSettings(std::string("<section name=\"FileCollection\"><value name=\"") + GetParam().setting +
                "\">b</value></section>");
  DecodedStream s = Run(-1);
  EXPECT_NE(std::string::npos, Log().find(GetParam().logLine)) << Log();
  EXPECT_EQ(1, s.Count("item " + kColl + "\\a "));
  EXPECT_EQ(0, s.Count("item " + kColl + "\\c "));
  EXPECT_EQ(0, s.Count("diskdone"));
  EXPECT_EQ(GetParam().failedMarkers, s.Count("eof failed"));
}

INSTANTIATE_TEST_SUITE_P(Failures, FcNodeFailures,
                         ::testing::Values(FailureCase{"sFailNextNodeAt",
                                                       "Failed to get next node during backing up file collection.", 0},
                                           FailureCase{"sFailReadNodeAt",
                                                       "Failed to backup file collection coll due to injected read "
                                                       "failure of [b]",
                                                       1}));

TEST_F(FcStreaming, BrokenPipelineFailsTheDiskEvenWhenLaterNodesAreEmpty) {
  testsupport::WriteFile(Dir() + "/a", "data");
  for (const char* name : {"b", "c", "d"}) testsupport::WriteFile(Dir() + "/" + name, "");
  WriteSettings("<section name=\"Pipeline\"><value name=\"nFailAtDataRecord\">1</value></section>");
  ASSERT_TRUE(Open());
  EXPECT_EQ(-1, Request(kGuid + "\\coll"));
  DecodedStream s = Finish(false);
  EXPECT_EQ(0, s.Count("diskdone"));
}

// Names the stream cannot carry: only those nodes are passed over, each
// logged and noted for the job's outcome; the rest of the disk is sent
// and completed.
TEST_F(FcStreaming, NodesWhoseNamesTheStreamCannotCarryArePassedOver) {
  std::string deep;
  for (int i = 0; i < 6; ++i) deep += "/" + std::string(200, 'a' + i);
  testsupport::WriteFile(Dir() + deep + "/f", "x");
  for (const std::string& odd : {std::string("tab\there"), std::string("line\nbreak"), std::string("ctl\x01")})
    testsupport::WriteFile(Dir() + "/" + odd, "odd");
  testsupport::WriteFile(Dir() + "/ok", "fine");
  DecodedStream s = Run();
  EXPECT_EQ("fine", s.content[kColl + "\\ok"]);
  EXPECT_EQ(1, s.Count("diskdone coll"));
  for (const char* odd : {"tab", "line", "ctl"}) EXPECT_EQ(0, s.Count("item " + kColl + "\\" + odd)) << odd;
  // Five levels of 200 characters pass the limit: that folder, the one
  // below and the file are passed over, the four above are sent.
  EXPECT_EQ(4, s.Count("item " + kColl + "\\aaaa"));
  EXPECT_NE(std::string::npos, Log().find("Passing over node [tab\\x09here] of disk [coll]: its name holds a control "
                                          "character, which no stream name may hold"))
      << Log();
  EXPECT_NE(std::string::npos, Log().find("its item name is longer than the 1023 characters allowed")) << Log();
  EXPECT_EQ(6u, s.notes.leftOut);
  bool named = false;
  for (const EntryNote& n : s.notes.first) named = named || n.name == kColl + "\\tab\there";
  EXPECT_TRUE(named);
}

}  // namespace
}  // namespace fctest
