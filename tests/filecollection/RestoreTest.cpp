// A folder disk copied by the reader and given back by `dmhost restore`:
// the tree, its links, modes and times; and names a restore must refuse.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <map>
#include <tuple>

#include "FcFixture.h"
#include "interfaces/CPipelayer.h"
#include "interfaces/vsArchive.h"

namespace fctest {
namespace {

// Drives the `dmhost` program through its command line and checks exit status, output and the
// files it leaves. Streams come from the reader, from `dmhost copy`, or from WriteStream, which
// can put in names, links and sizes chosen to test a refusal. Restore unpacks a stream below a
// folder of the test's machine, where the disk "coll" ends up under the VM's GUID. Describe turns
// a tree into text, so that source and result can be compared as strings. The last test stops a
// running copy with a signal and checks what is left of its stream.
const std::string kGuid = kVmGuid;

// The status is the command's exit code, or -1 when the shell did not exit normally, a value no
// exit code can have.
struct ShellRun {
  int status = -1;
  std::string output;
};

// Runs a shell command line, standard output and error together.
ShellRun Shell(const std::string& command, const std::string& outFile) {
  ShellRun r;
  // Paths are put between single quotes, so they may hold spaces but no single quote themselves.
  int raw = std::system((command + " >'" + outFile + "' 2>&1").c_str());
  // std::system returns a wait status, not an exit code: on Linux an exit with 1 arrives as 256,
  // so it has to be unpacked before a test can compare it.
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.output = testsupport::ReadFile(outFile);
  return r;
}

// Every entry below `dir` with its kind, permission bits, modification time
// and link target, one line each.
void Describe(const std::string& dir, const std::string& rel, std::string* out) {
  // The names are collected first and the pipe is closed before the recursion, so a deep tree does
  // not keep one `ls` open per level.
  std::vector<std::string> names;
  std::string here = rel.empty() ? dir : dir + "/" + rel;
  // `-A` includes hidden entries but leaves out "." and "..", which would make the recursion
  // endless. `ls` sorts the names, so two equal trees give the same text.
  std::string listing = "ls -A1 '" + here + "'";
  FILE* p = popen(listing.c_str(), "r");
  char line[4096];
  while (p && fgets(line, sizeof line, p)) {
    std::string n = line;
    if (!n.empty() && n.back() == '\n') n.pop_back();
    names.push_back(n);
  }
  if (p) pclose(p);
  for (const std::string& n : names) {
    // Lines carry the path relative to `dir`, so the texts of a source and of its restored copy
    // can be equal although the trees lie in different places.
    std::string r = rel.empty() ? n : rel + "/" + n;
    struct stat st;
    // lstat looks at a link itself; stat would describe its target and fail on a link that points
    // nowhere. The assertion needs a void function, which is why the text is handed back through
    // `out`.
    ASSERT_EQ(0, lstat((dir + "/" + r).c_str(), &st)) << r;
    *out += r + " mode=" + std::to_string(st.st_mode) + " mtime=" + std::to_string(st.st_mtim.tv_sec) + "." +
            std::to_string(st.st_mtim.tv_nsec);
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      // readlink writes no terminating zero, so the string is built from the returned length.
      ssize_t len = readlink((dir + "/" + r).c_str(), target, sizeof target);
      *out += " -> " + std::string(target, len > 0 ? static_cast<size_t>(len) : 0);
    } else if (!S_ISDIR(st.st_mode)) {
      *out += " size=" + std::to_string(st.st_size);
    }
    *out += "\n";
    // The test is on lstat's mode, so a link to a folder is not entered.
    if (S_ISDIR(st.st_mode)) Describe(dir, r, out);
  }
}

void SetTime(const std::string& path, long sec, long nsec) {
  struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  // Without AT_SYMLINK_NOFOLLOW the time would go to a link's target, which for one of the links
  // below is /etc/passwd.
  ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW)) << path;
}

class FcRestore : public FcJob {
 protected:
  std::string Dmhost() const { return std::string(VS_BUILD_BIN_DIR) + "/dmhost"; }
  // The output file is the same for each run and is overwritten, but Shell has read it into the
  // result by then.
  ShellRun Restore(const std::string& stream, const std::string& to, bool force = false) {
    return Shell("'" + Dmhost() + "' restore '" + stream + "' --to '" + to + "'" + (force ? " --force" : ""),
                 machine_->root() + "/restore.out");
  }
};

TEST_F(FcRestore, TreeRoundTripsWithLinksModesAndTimes) {
  WriteVm({"coll"});
  std::string src = vmDir() + "/coll";
  testsupport::WriteFile(src + "/b dir/with space.txt", "spaced out");
  // Larger than one data record: the reader sends at most 4096 bytes at a time, so 10000 bytes
  // travel as 4096, 4096 and 1808.
  testsupport::WriteFile(src + "/x/y/z.bin", std::string(10000, 'z'));
  testsupport::WriteFile(src + "/empty", "");
  testsupport::MakeDirs(src + "/a-empty");
  testsupport::WriteFile(src + "/c.sh", "#!/bin/sh\n");
  ASSERT_EQ(0, chmod((src + "/c.sh").c_str(), 0751));
  ASSERT_EQ(0, chmod((src + "/a-empty").c_str(), 0750));
  ASSERT_EQ(0, symlink("/etc/passwd", (src + "/outside-link").c_str()));
  ASSERT_EQ(0, symlink("b dir/with space.txt", (src + "/inside-link").c_str()));
  // Times are set after everything has been created, since adding an entry to a folder moves that
  // folder's modification time. The nanoseconds are not zero, so a restore that kept whole seconds
  // would show up in the comparison.
  for (const char* p : {"/b dir/with space.txt", "/x/y/z.bin", "/empty", "/c.sh", "/outside-link", "/inside-link",
                        "/a-empty", "/x/y", "/x", "/b dir"}) {
    SetTime(src + p, 1500000000, 123456789);
  }
  ASSERT_TRUE(Open());
  ASSERT_EQ(0, Request(kGuid)) << Log();
  DecodedStream s = Finish();
  ASSERT_TRUE(s.ok) << s.error;

  std::string to = machine_->root() + "/restored";
  ShellRun r = Restore(machine_->root() + "/out.stream", to);
  ASSERT_EQ(0, r.status) << r.output;
  // The ten paths of the loop above: four regular files, two links and four folders, the parents
  // "b dir", "x" and "x/y" included.
  EXPECT_NE(std::string::npos, r.output.find("1 file collection, 10 nodes")) << r.output;
  std::string dst = to + "/" + kGuid + "/coll";
  // diff compares contents and, through `--no-dereference`, the links' own targets. It says
  // nothing of modes and times, which the two Describe texts cover.
  ShellRun diff = Shell("diff -r --no-dereference '" + src + "' '" + dst + "'", machine_->root() + "/diff.out");
  EXPECT_EQ(0, diff.status) << diff.output;
  std::string want, got;
  Describe(src, "", &want);
  Describe(dst, "", &got);
  EXPECT_EQ(want, got);
  // Describe prints the mode in decimal, so a link with 0777 shows as 41471. This pins the entry's
  // kind by itself, apart from the comparison with the source.
  EXPECT_NE(std::string::npos, got.find("outside-link mode=" + std::to_string(S_IFLNK | 0777)));

  // Restored again onto itself: the files and links of the first restore
  // are replaced in place (links as links), and the tree is the same.
  r = Restore(machine_->root() + "/out.stream", to);
  ASSERT_EQ(0, r.status) << r.output;
  std::string again;
  Describe(dst, "", &again);
  EXPECT_EQ(want, again);
}

TEST_F(FcRestore, CopyTakesImageAndFolderDisksIntoOneStream) {
  WriteVm({"disk0.raw", "coll"});
  // Four extents of the 65536 bytes given to `--extent-size` below; "hello" opens the second and
  // the rest is zeros.
  std::string image = std::string(256 << 10, '\0');
  image.replace(65536, 5, "hello");
  testsupport::WriteFile(vmDir() + "/disk0.raw", image);
  std::string src = vmDir() + "/coll";
  testsupport::WriteFile(src + "/sub/file.txt", "in the folder disk");
  testsupport::MakeDirs(src + "/empty");
  // The target does not exist, so the link can be copied and compared as a link but not followed.
  ASSERT_EQ(0, symlink("../elsewhere", (src + "/sub/up").c_str()));
  SetTime(src + "/sub/file.txt", 1400000000, 5);

  std::string root = machine_->root();
  std::string stream = root + "/copy.stream";
  ShellRun copy = Shell("'" + Dmhost() + "' copy --snapshot '" + snapshotDir() + "' --out '" + stream +
                            "' --extent-size 65536 --log-dir '" + root + "/copylogs' --state-dir '" + root +
                            "/state' --progress never",
                        root + "/copy.out");
  ASSERT_EQ(0, copy.status) << copy.output;
  // The folder disk is a disk and its regular file a file of it, no
  // configuration file; it has no extents to skip.
  EXPECT_NE(std::string::npos, copy.output.find("copy: 1 VM, 2 disks, 1 configuration file, 1 folder-disk file;"))
      << copy.output;
  EXPECT_EQ(std::string::npos, copy.output.find("not sent")) << copy.output;
  ShellRun verify = Shell("'" + Dmhost() + "' verify '" + stream + "'", root + "/verify.out");
  EXPECT_EQ(0, verify.status) << verify.output;
  // The four nodes are "sub", "sub/file.txt", "sub/up" and "empty"; the disk's container is not
  // counted among them.
  EXPECT_NE(std::string::npos, verify.output.find("verified: 1 file collections, 4 nodes")) << verify.output;

  std::string to = root + "/restored";
  ShellRun r = Restore(stream, to);
  ASSERT_EQ(0, r.status) << r.output;
  // The restored image is named after the disk with ".raw" added, hence the doubled ending for a
  // disk already called disk0.raw.
  EXPECT_EQ(image, testsupport::ReadFile(to + "/" + kGuid + "/disk0.raw.raw"));
  std::string dst = to + "/" + kGuid + "/coll";
  ShellRun diff = Shell("diff -r --no-dereference '" + src + "' '" + dst + "'", root + "/diff.out");
  EXPECT_EQ(0, diff.status) << diff.output;
  std::string want, got;
  Describe(src, "", &want);
  Describe(dst, "", &got);
  EXPECT_EQ(want, got);
}

// A node whose name no stream may hold is left out by the reader alone:
// the copy names it and exits 1, and its stream verifies and restores
// everything else, a later folder disk included, without --force.
TEST_F(FcRestore, CopyNamesTheNodesItLeftOutAndTheRestRestores) {
  WriteVm({"coll", "coll2"});
  // The tab is a control character, which a stream name may not hold. The messages write it as
  // \x09.
  testsupport::WriteFile(vmDir() + "/coll/tab\tname", "odd");
  testsupport::WriteFile(vmDir() + "/coll/plain", "plain");
  testsupport::WriteFile(vmDir() + "/coll2/later", "later");
  std::string root = machine_->root();
  std::string stream = root + "/copy.stream";
  ShellRun copy = Shell("'" + Dmhost() + "' copy --snapshot '" + snapshotDir() + "' --out '" + stream +
                            "' --log-dir '" + root + "/copylogs' --state-dir '" + root + "/state' --progress never",
                        root + "/copy.out");
  // Exit 1 reports the missing entry although the stream itself is whole, which the verify below
  // confirms with exit 0.
  EXPECT_EQ(1, copy.status) << copy.output;
  EXPECT_NE(std::string::npos, copy.output.find("dmhost copy: not a clean copy: 1 entry was left out:")) << copy.output;
  EXPECT_NE(std::string::npos, copy.output.find("  left out: \\" + kGuid +
                                                "\\coll\\tab\\x09name: its name holds a "
                                                "control character"))
      << copy.output;
  ShellRun verify = Shell("'" + Dmhost() + "' verify '" + stream + "'", root + "/verify.out");
  EXPECT_EQ(0, verify.status) << verify.output;
  std::string to = root + "/restored";
  // Run without `--force`: a node left out by the reader leaves no failed item behind that the
  // restore would object to.
  ShellRun r = Restore(stream, to);
  ASSERT_EQ(0, r.status) << r.output;
  EXPECT_EQ("plain", testsupport::ReadFile(to + "/" + kGuid + "/coll/plain"));
  EXPECT_EQ("later", testsupport::ReadFile(to + "/" + kGuid + "/coll2/later"));
}

// The copy asks for folder disks what the service calls folder disks: a
// disk linked to a folder inside the VM folder is one (the service follows
// the link), so the extent reader is told it is done and the file
// collection, which never walks a link, refuses it by name; a CD-ROM or a
// disk not present is no disk at all.
TEST_F(FcRestore, CopyTakesFolderDisksAsTheServiceSeesThem) {
  WriteVm({"coll", "alias"});
  testsupport::WriteFile(vmDir() + "/coll/f.txt", "x");
  // The target is relative, so the link resolves to the folder "coll" beside it and stays inside
  // the VM folder.
  ASSERT_EQ(0, symlink("coll", (vmDir() + "/alias").c_str()));
  // Both folders exist on disk, so it is the device type or the present flag in the lines added
  // below that keeps them from counting as folder disks, not a missing path.
  testsupport::MakeDirs(vmDir() + "/cd");
  testsupport::MakeDirs(vmDir() + "/gone");
  std::string vmx = testsupport::ReadFile(vmDir() + "/vm1.vmx");
  testsupport::WriteFile(vmDir() + "/vm1.vmx", vmx +
                                                   "ide1:0.fileName = \"cd\"\nide1:0.deviceType = \"cdrom-image\"\n"
                                                   "scsi1:0.present = \"FALSE\"\nscsi1:0.fileName = \"gone\"\n");
  std::string root = machine_->root();
  ShellRun copy =
      Shell("'" + Dmhost() + "' copy --snapshot '" + snapshotDir() + "' --out '" + root + "/alias.stream' --log-dir '" +
                root + "/copylogs' --state-dir '" + root + "/state' --progress never",
            root + "/copy.out");
  EXPECT_EQ(1, copy.status) << copy.output;
  EXPECT_NE(std::string::npos, copy.output.find("DM_FS.log")) << copy.output;  // the failing reader's log
  std::string log = testsupport::ReadFile(root + "/copylogs/logs/DM_FS.log");
  EXPECT_NE(std::string::npos, log.find("Disk=[alias]")) << log;
  EXPECT_NE(std::string::npos, log.find("is not a folder (a file or a symbolic link)")) << log;
  // This line would appear if the extent reader had been asked for a folder disk that it was not
  // told about.
  EXPECT_EQ(std::string::npos,
            testsupport::ReadFile(root + "/copylogs/logs/DM_VSEXT.log").find("No valid Disk Handle"));
}

// Writes a stream holding the VM header and then `nodes` (name, kind, data);
// a node's header gives its data's size unless `sizes` names it.
void WriteStream(const std::string& path, const std::vector<std::tuple<std::string, int, std::string>>& nodes,
                 const std::map<std::string, uint64_t>& sizes = {}) {
  // An earlier stream at this path is truncated, so the file holds nothing but the records sent
  // below.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  {
    // The inner block makes the archive and the pipe go out of scope before the descriptor they
    // write to is closed.
    CPipelayer pipe(fd);
    vsSim sim;
    vsArchive archive(nullptr, nullptr, &sim, "localhost");
    ASSERT_EQ(0, archive.init(&pipe, nullptr, "sn1"));
    // Items go from the outside in, the VM, then the collection's container, then its nodes, and
    // each header is closed by its own end marker before the next header is sent.
    ASSERT_EQ(0, archive.sendFileHeader("\\" + kGuid, 0, 0, true, false, false, 0, 0, 0, 0, false, true, false));
    ASSERT_EQ(0, archive.sendEOF(true, 0));
    ASSERT_EQ(0, archive.sendFCFileHeader("\\" + kGuid + "\\coll", 0, 0, false, false, 1, 0, 0, 0, false, true, 0, 0,
                                          16384, 0, 0, 0, 0, 0, 0, 0));
    ASSERT_EQ(0, archive.sendEOF(true, 0));
    for (const auto& n : nodes) {
      const std::string& data = std::get<2>(n);
      // A size given here replaces the true one, so header and data can disagree: "grown" with 4
      // announces four bytes and then sends ten.
      auto size = sizes.find(std::get<0>(n));
      // The name is appended exactly as given, so parts such as ".." reach the stream. Kind 1 is a
      // regular file and kind 3 a link whose data is its target.
      ASSERT_EQ(0, archive.sendFCFileHeader("\\" + kGuid + "\\coll\\" + std::get<0>(n),
                                            size == sizes.end() ? data.size() : size->second, std::get<1>(n), false,
                                            false, 1, 0, 0, 1500000000, false, true, 0644, 0, 0, 0, 1, 0, 0, 0, 0, 0));
      // A node without data has just its header and end marker, with no empty data record in
      // between.
      if (!data.empty()) {
        ASSERT_EQ(0, archive.allocateAndSendDataBuffer(data.data(), data.size()));
      }
      ASSERT_EQ(0, archive.sendEOF(true, 0));
    }
    archive.close(true);
    pipe.Close(true);
  }
  close(fd);
}

struct BadName {
  const char* name;
};

class FcRestoreRefuses : public FcRestore, public ::testing::WithParamInterface<BadName> {};

TEST_P(FcRestoreRefuses, NamesThatLeaveTheFolderEvenWithForce) {
  std::string stream = machine_->root() + "/bad.stream";
  // The good file comes first, so the name under test is met when a restore of this collection is
  // already under way.
  WriteStream(stream, {{"ok.txt", 1, "fine"}, {GetParam().name, 1, "evil"}});
  std::string to = machine_->root() + "/restored";
  // `--force` lets a restore go on with a damaged stream, but it must not change the answer for
  // these names.
  for (bool force : {false, true}) {
    ShellRun r = Restore(stream, to, force);
    EXPECT_NE(0, r.status) << r.output;
    EXPECT_NE(std::string::npos, r.output.find(std::string("\\coll\\") + GetParam().name)) << r.output;
  }
  // These are the places the names could reach. From restored/<GUID>/coll, three steps up lead to
  // the machine's root, so "../../../evil" would become root/evil; "a/../../../../evil" enters one
  // folder first and ends at the same place. "/evil" taken as an absolute path would be /evil.
  EXPECT_FALSE(testsupport::Exists(machine_->root() + "/evil"));
  EXPECT_FALSE(testsupport::Exists(to + "/evil"));
  EXPECT_FALSE(testsupport::Exists("/evil"));
}

// "./evil" and "a//evil" would stay inside the folder once resolved, but they are refused as well.
INSTANTIATE_TEST_SUITE_P(Names, FcRestoreRefuses,
                         ::testing::Values(BadName{"../../../evil"}, BadName{"a/../../../../evil"}, BadName{"/evil"},
                                           BadName{"./evil"}, BadName{"a//evil"}, BadName{".."}));

TEST_F(FcRestore, NeverWritesThroughARestoredLink) {
  std::string outside = machine_->root() + "/outside";
  testsupport::MakeDirs(outside);
  std::string stream = machine_->root() + "/link.stream";
  // The order matters: the link exists by the time the second node names it as a folder, so a
  // restore that followed it would create outside/planted.
  WriteStream(stream, {{"lnk", 3, outside}, {"lnk/planted", 1, "evil"}});
  std::string to = machine_->root() + "/restored";
  ShellRun r = Restore(stream, to, true);
  EXPECT_NE(0, r.status) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("collide at")) << r.output;
  EXPECT_FALSE(testsupport::Exists(outside + "/planted"));
  char target[4096];
  // The link node itself is valid and stays restored with its target unchanged; the node below it
  // is the one refused.
  ssize_t len = readlink((to + "/" + kGuid + "/coll/lnk").c_str(), target, sizeof target);
  EXPECT_EQ(outside, std::string(target, len > 0 ? static_cast<size_t>(len) : 0));
  // A link is created as a link, and an existing link at a file's place is
  // replaced, not written through.
  std::string stream2 = machine_->root() + "/replace.stream";
  WriteStream(stream2, {{"lnk", 1, "plain file now"}});
  // Restored into the same folder, where "lnk" is still the link made above, so this file has to
  // take the place of an existing link.
  ASSERT_EQ(0, Restore(stream2, to).status);
  struct stat st;
  ASSERT_EQ(0, lstat((to + "/" + kGuid + "/coll/lnk").c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ("plain file now", testsupport::ReadFile(to + "/" + kGuid + "/coll/lnk"));
}

// What is already below the restore folder, or what the stream claims, that
// no node may be written through or past: each case leaves its node out
// (exit 1), writes nothing outside and never blocks.
struct InTheWay {
  // Also becomes the test's name, with its other characters turned into underscores, so it must
  // differ from case to case.
  const char* what;
  // Runs before the restore and puts the obstacle into the collection's folder; `outside` is a
  // folder that the restore must not write to.
  std::function<void(const std::string& coll, const std::string& outside)> plant;
  std::vector<std::tuple<std::string, int, std::string>> nodes;
  // Sizes to announce in place of the true ones, by node name, as WriteStream takes them.
  std::map<std::string, uint64_t> sizes;
  // A part of the restore's output that gives the reason for leaving the node out.
  const char* message;
};

class FcRestoreLeavesOut : public FcRestore, public ::testing::WithParamInterface<InTheWay> {};

TEST_P(FcRestoreLeavesOut, TheNodeAndSaysWhy) {
  const InTheWay& c = GetParam();
  std::string outside = machine_->root() + "/outside";
  testsupport::MakeDirs(outside);
  std::string to = machine_->root() + "/restored";
  std::string coll = to + "/" + kGuid + "/coll";
  // The folder is made ahead of the restore so that the obstacle can be planted in it; a restore
  // accepts a collection folder that already exists.
  testsupport::MakeDirs(coll);
  c.plant(coll, outside);
  std::string stream = machine_->root() + "/in-the-way.stream";
  WriteStream(stream, c.nodes, c.sizes);
  ShellRun r = Restore(stream, to, true);
  // Even with `--force` the exit status is 1, so a caller learns that something is missing
  // although the other nodes were restored.
  EXPECT_EQ(1, r.status) << r.output;
  EXPECT_NE(std::string::npos, r.output.find(c.message)) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("items left out: 1")) << r.output;
  EXPECT_FALSE(testsupport::Exists(outside + "/planted"));
  // One blocked node must not cost the others: the good file is there with its full content.
  EXPECT_EQ("fine", testsupport::ReadFile(coll + "/ok.txt"));
}

INSTANTIATE_TEST_SUITE_P(Cases, FcRestoreLeavesOut,
                         ::testing::Values(InTheWay{"a planted link as a folder",
                                                    [](const std::string& coll, const std::string& outside) {
                                                      // Through this link the node "sub/planted" would
                                                      // land in outside/planted, the path the test checks
                                                      // at the end.
                                                      ASSERT_EQ(0, symlink(outside.c_str(), (coll + "/sub").c_str()));
                                                    },
                                                    {{"ok.txt", 1, "fine"}, {"sub/planted", 1, "evil"}},
                                                    {},
                                                    "is a symbolic link; a restore never follows one"},
                                           InTheWay{"a FIFO at a file's place",
                                                    [](const std::string& coll, const std::string&) {
                                                      // Opening a FIFO for writing waits until someone
                                                      // reads it, and nobody does here, so a restore that
                                                      // simply opened the path would hang.
                                                      ASSERT_EQ(0, mkfifo((coll + "/planted").c_str(), 0600));
                                                    },
                                                    {{"ok.txt", 1, "fine"}, {"planted", 1, "evil"}},
                                                    {},
                                                    "is neither a regular file, a folder nor a link"},
                                           InTheWay{"a folder at a file's place",
                                                    [](const std::string& coll, const std::string&) {
                                                      testsupport::MakeDirs(coll + "/planted");
                                                    },
                                                    {{"ok.txt", 1, "fine"}, {"planted", 1, "evil"}},
                                                    {},
                                                    "is a folder"},
                                           InTheWay{"more data than the node's size",
                                                    [](const std::string&, const std::string&) {},
                                                    {{"ok.txt", 1, "fine"}, {"grown", 1, "0123456789"}},
                                                    {{"grown", 4}},
                                                    "holds more bytes than its size 4"}),
                         [](const ::testing::TestParamInfo<InTheWay>& info) {
                           // GoogleTest wants names of letters, digits and underscores: "a FIFO at
                           // a file's place" becomes "a_FIFO_at_a_file_s_place". The cast is
                           // needed because std::isalnum is undefined for negative char values.
                           std::string name;
                           for (const char* p = info.param.what; *p; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

}  // namespace
}  // namespace fctest

namespace fctest {
namespace {

// Ctrl-C while a folder disk is being copied: the reader ends its node loop
// as a success, but the job is closed as failed and the stream says so. The
// copy writes into a pipe the test reads, so the signal comes in the middle
// of the collection whatever the machine's speed.
TEST_F(FcRestore, StopDuringACollectionFailsTheCopy) {
  WriteVm({"coll"});
  // 2000 files of 4096 bytes are 8192000 bytes of data, far beyond the 262144 after which the
  // signal is sent. Counting from 10000 gives names of equal length, so sorting by name keeps them
  // in number order.
  for (int i = 0; i < 2000; ++i) {
    testsupport::WriteFile(vmDir() + "/coll/f" + std::to_string(10000 + i), std::string(4096, 'a' + i % 26));
  }
  std::string root = machine_->root();
  std::string fifo = root + "/pipe";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  // The strings are built before the fork, so the child has little left to do but open its outputs
  // and call execl.
  std::string dmhost = Dmhost();
  std::string snapshot = snapshotDir();
  std::string logs = root + "/copylogs";
  std::string state = root + "/state";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  std::string copyErr = root + "/copy.err";
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    int err = open(copyErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    dup2(null, 1);
    // The copy made by dup2 does not inherit O_CLOEXEC, so standard error stays open in the new
    // program while `err` itself is closed.
    dup2(err, 2);
    execl(dmhost.c_str(), dmhost.c_str(), "copy", "--snapshot", snapshot.c_str(), "--out", fifo.c_str(), "--log-dir",
          logs.c_str(), "--state-dir", state.c_str(), "--progress", "never", static_cast<char*>(nullptr));
    // Reached if execl fails. _exit leaves at once, so the child does not go on running the tests
    // or flush the parent's buffered output a second time.
    _exit(127);
  }
  std::string stream = root + "/stopped.stream";
  // This open waits until the copy opens the FIFO for writing, so the two processes meet here.
  int in = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
  int out = open(stream.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(in, 0);
  ASSERT_GE(out, 0);
  size_t total = 0;
  bool signalled = false;
  char buf[16384];
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 means that the writing end is closed, that is, the copy has finished with the
    // stream.
    if (n <= 0) break;
    ASSERT_EQ(n, write(out, buf, static_cast<size_t>(n)));
    total += static_cast<size_t>(n);
    // The pipe holds a limited amount, so the copy cannot run far ahead of what has been read
    // here. The flag keeps later rounds from sending the signal again.
    if (!signalled && total >= 256 * 1024) {
      kill(pid, SIGINT);
      signalled = true;
    }
  }
  // Reading went on to the end after the signal. Had it stopped there, the copy could have blocked
  // on a full pipe and the waitpid below would not return.
  close(in);
  close(out);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(signalled);
  // The copy must catch the signal and leave by its own exit with 1; being killed by SIGINT would
  // fail this check.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(1, WEXITSTATUS(status));
  // The restart copies the VM's folder disk again, whole: no start extent.
  std::string advice = testsupport::ReadFile(copyErr);
  EXPECT_NE(std::string::npos, advice.find("folder disk \"coll\" of VM " + kGuid + " was cut")) << advice;
  EXPECT_NE(std::string::npos, advice.find(".part2 --vm " + kGuid)) << advice;
  EXPECT_EQ(std::string::npos, advice.find("--start-extent")) << advice;
  // The cut stream must be recognisable without the copy's exit status: verify rejects it, and a
  // plain restore declines and mentions `--force`.
  ShellRun verify = Shell("'" + dmhost + "' verify '" + stream + "'", root + "/verify.out");
  EXPECT_NE(0, verify.status) << verify.output;
  ShellRun refused = Restore(stream, root + "/restored");
  EXPECT_NE(0, refused.status) << refused.output;
  EXPECT_NE(std::string::npos, refused.output.find("--force")) << refused.output;
}

}  // namespace
}  // namespace fctest
