// `dmhost files` and `dmhost restore` as a user runs them: a real volume
// tree out through the file-level reader and back, and streams whose entry
// names would land outside the restore folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "interfaces/CPipelayer.h"
#include "interfaces/vsArchive.h"

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

// The digits of uuid.bios in the web01.vmx that MakeVolume writes, grouped 8-4-4-4-12. A restore
// puts web01's entries below a folder of this name, and entries left out are reported under it, so
// the two must change together.
const char kGuid[] = "564d1234-5678-90ab-cdef-1234567890ab";

struct Outcome {
  // Stays -1 unless the command exits by itself, so a dmhost ended by a signal matches none of the
  // expected codes 0, 1 and 2.
  int code = -1;
  std::string out;
  std::string err;
};

// Single quotes keep the shell from touching anything but a single quote itself, which has to
// close the string, add an escaped quote and open it again: it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs in the temporary folder, so relative names such as snap, s.stream and back resolve there.
// The command goes to the shell as it stands: callers quote a wildcard themselves when dmhost, not
// the shell, is to expand it. Each call overwrites out.txt and err.txt, which is why their text is
// copied into the Outcome at once.
Outcome Shell(const testsupport::TempDir& dir, const std::string& command) {
  std::string line =
      "cd " + Quote(dir.path()) + " && " + command + " >" + Quote(dir / "out.txt") + " 2>" + Quote(dir / "err.txt");
  Outcome r;
  int status = std::system(line.c_str());
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = ReadFile(dir / "out.txt");
  r.err = ReadFile(dir / "err.txt");
  return r;
}

std::string Dmhost() { return Quote(std::string(VS_BUILD_BIN_DIR) + "/dmhost"); }

// AT_SYMLINK_NOFOLLOW stamps a link itself. Without it, conf-link would pass its time on to
// a.conf, and the dangling link would fail for want of a target.
void Touch(const std::string& path, long long seconds, long nanoseconds) {
  timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW)) << path;
}

// A volume "C" of VM web01 with files of several sizes and modes, an empty
// folder, links (one dangling, one to a folder) and set times.
std::string MakeVolume(const testsupport::TempDir& dir) {
  std::string vm = dir / "snap/web01";
  WriteFile(vm + "/web01.vmx", "displayName = \"web01\"\nuuid.bios = \"564d1234567890abcdef1234567890ab\"\n");
  std::string v = vm + "/volumes/C";
  WriteFile(v + "/etc/a.conf", "alpha\n");
  WriteFile(v + "/etc/b.txt", "not a conf\n");
  WriteFile(v + "/etc/sub/c.conf", std::string(70000, 'c'));
  WriteFile(v + "/home/alice/notes.txt", "notes\n");
  std::string big;
  // Since 7 is odd, the low byte of i * 7 runs through all 256 values before it repeats, so the
  // file holds NUL, newline and bytes above 127.
  for (int i = 0; i < 300000; ++i) big += static_cast<char>(i * 7);
  WriteFile(v + "/home/alice/big.bin", big);
  WriteFile(v + "/home/bob/.profile", "export X=1\n");
  testsupport::MakeDirs(v + "/home/alice/empty");
  // Relative to /home/alice this leads to the volume's own /etc/a.conf. The link text is stored
  // unresolved, and Listing compares it as text through %l.
  EXPECT_EQ(0, symlink("../../etc/a.conf", (v + "/home/alice/conf-link").c_str()));
  EXPECT_EQ(0, symlink("/nowhere/at/all", (v + "/home/bob/dangling").c_str()));
  // Set explicitly so that the modes compared later differ from one another and do not hang on the
  // umask of the test run.
  EXPECT_EQ(0, chmod((v + "/home/bob/.profile").c_str(), 0640));
  EXPECT_EQ(0, chmod((v + "/home/alice/big.bin").c_str(), 0755));
  EXPECT_EQ(0, chmod((v + "/home/bob").c_str(), 0700));
  // Times are set after everything has been created, because adding an entry to a folder changes
  // that folder's modification time. A new entry of the volume belongs above this point.
  const char* timed[] = {"/etc/a.conf",
                         "/etc/sub/c.conf",
                         "/home/alice/notes.txt",
                         "/home/alice/big.bin",
                         "/home/alice/conf-link",
                         "/home/bob/.profile",
                         "/home/bob/dangling",
                         "/home/alice/empty",
                         "/home/alice",
                         "/home/bob",
                         "/home",
                         "/etc/sub"};
  long long t = 1000000000;
  // Each path gets a time of its own, an hour after the one before: /etc/a.conf has 1000003600 and
  // /etc/sub, the twelfth, 1000043200. The odd nanoseconds show up a time that was cut to seconds
  // or microseconds on the way.
  for (const char* p : timed) Touch(v + p, t += 3600, 123456789);
  return v;
}

// Every entry below `root` with its type, mode, modification time and link target.
std::string Listing(const testsupport::TempDir& dir, const std::string& root, const std::string& extra = "") {
  // %P leaves out the root, so listings of two different trees can be equal, and sort removes the
  // folder order find happens to see. Without a filter in `extra` the root itself is listed too,
  // with an empty path, so its mode and time are compared as well. Contents are not covered here.
  Outcome r = Shell(dir, "cd " + Quote(root) + " && find . " + extra + " -printf '%P %y %m %T@ %l\\n' | sort");
  EXPECT_EQ(0, r.code) << r.err;
  return r.out;
}

TEST(FilesRoundTrip, WildcardAndWholeFolderComeBackEqual) {
  testsupport::TempDir dir;
  std::string v = MakeVolume(dir);
  Outcome copy =
      Shell(dir, Dmhost() + " files --snapshot snap --vm web01 --volume C --out s.stream '/etc/*.conf' /home");
  ASSERT_EQ(0, copy.code) << copy.out << copy.err;
  // The files are a.conf, sub/c.conf, notes.txt, big.bin and .profile, so the * of the wildcard
  // also matches across a "/". The folders are /home, alice, bob and alice/empty: /etc and
  // /etc/sub are not entries when only files below them match.
  EXPECT_NE(std::string::npos, copy.out.find("files: 5 files, 4 folders, 2 links")) << copy.out;

  Outcome verify = Shell(dir, Dmhost() + " verify s.stream");
  EXPECT_EQ(0, verify.code) << verify.err;
  EXPECT_NE(std::string::npos, verify.out.find("file entries: 5 files, 4 folders, 2 links")) << verify.out;

  Outcome restore = Shell(dir, Dmhost() + " restore s.stream --to back");
  ASSERT_EQ(0, restore.code) << restore.out << restore.err;
  std::string c = dir / ("back/" + std::string(kGuid) + "/C");
  // Links are compared as links, since following the dangling one would make diff fail. This
  // checks contents; the listings below check modes, times and link targets.
  Outcome diff = Shell(dir, "diff -r --no-dereference " + Quote(v + "/home") + " " + Quote(c + "/home"));
  EXPECT_EQ(0, diff.code) << diff.out << diff.err;
  EXPECT_EQ(Listing(dir, v + "/home"), Listing(dir, c + "/home"));
  // Only files are compared, as the folders above them were not sent and carry no time from the
  // source. "-type f" on the restored side would also show a file the wildcard should not have
  // taken.
  EXPECT_EQ(Listing(dir, v + "/etc", "-name '*.conf'"), Listing(dir, c + "/etc", "-type f"));
  EXPECT_FALSE(testsupport::Exists(c + "/etc/b.txt"));

  // A second restore into the same folder replaces nothing without --force.
  Outcome again = Shell(dir, Dmhost() + " restore s.stream --to back");
  EXPECT_EQ(1, again.code);
  EXPECT_NE(std::string::npos, again.err.find("exists; give --force to replace it")) << again.err;
  Outcome forced = Shell(dir, Dmhost() + " restore s.stream --to back --force");
  EXPECT_EQ(0, forced.code) << forced.err;
  // Also shows that folder times are right after files inside them were replaced.
  EXPECT_EQ(Listing(dir, v + "/home"), Listing(dir, c + "/home"));
}

// Entries asked for that the engine passes over reach the user: the
// summary names them and the exit is 1, while the stream (all that could
// be sent) still verifies.
TEST(FilesRoundTrip, EntriesLeftOutAreNamedAndFailTheExit) {
  struct Case {
    // Shell text, pasted unquoted into the command: the first case is two PATHs, the second keeps
    // its own quotes so that dmhost sees the *.
    const char* paths;
    int code;
    const char* named;  // in the error output; "" for a clean copy
  } cases[] = {
      {"/d/fifo /d/a", 1, "/d/fifo: special file:"},
      {"'/d/*'", 1, "/d/fifo: special file:"},
      {"/d/a", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.paths);
    testsupport::TempDir dir;
    std::string v = MakeVolume(dir);
    WriteFile(v + "/d/a", "a");
    ASSERT_EQ(0, mkfifo((v + "/d/fifo").c_str(), 0600));
    Outcome copy =
        Shell(dir, Dmhost() + " files --snapshot snap --vm web01 --volume C --out s.stream " + std::string(c.paths));
    EXPECT_EQ(c.code, copy.code) << copy.out << copy.err;
    if (*c.named) {
      EXPECT_NE(std::string::npos, copy.err.find("dmhost files: not a clean copy: 1 entry was left out:")) << copy.err;
      // For the FIFO the line reads "  left out: 564d1234-5678-90ab-cdef-1234567890ab\C/d/fifo:
      // special file:", the same VM\volume/path form that entry names have in a stream.
      EXPECT_NE(std::string::npos, copy.err.find("  left out: " + std::string(kGuid) + "\\C" + c.named)) << copy.err;
    } else {
      EXPECT_EQ(std::string::npos, copy.err.find("not a clean copy")) << copy.err;
    }
    Outcome verify = Shell(dir, Dmhost() + " verify s.stream");
    EXPECT_EQ(0, verify.code) << verify.err;
  }
}

// PATHs that overlap, repeat or double their "/": each entry is sent once,
// so the stream restores without --force.
TEST(FilesRoundTrip, OverlappingPathsSendEachEntryOnce) {
  testsupport::TempDir dir;
  std::string v = MakeVolume(dir);
  Outcome copy = Shell(dir, Dmhost() +
                                " files --snapshot snap --vm web01 --volume C --out s.stream "
                                "/etc/a.conf '/etc/*.conf' //etc//sub /etc /etc/ /home/alice/notes.txt "
                                "/home/alice/notes.txt");
  ASSERT_EQ(0, copy.code) << copy.out << copy.err;
  // /etc gives a.conf, b.txt and sub/c.conf, and notes.txt is the fourth file; the folders are
  // /etc and /etc/sub. /home and /home/alice are not counted, yet the restore creates them to hold
  // notes.txt.
  EXPECT_NE(std::string::npos, copy.out.find("files: 4 files, 2 folders, 0 links")) << copy.out;
  Outcome restore = Shell(dir, Dmhost() + " restore s.stream --to back");
  ASSERT_EQ(0, restore.code) << restore.out << restore.err;
  std::string c = dir / ("back/" + std::string(kGuid) + "/C");
  EXPECT_EQ(Listing(dir, v + "/etc"), Listing(dir, c + "/etc"));
  EXPECT_EQ("notes\n", ReadFile(c + "/home/alice/notes.txt"));
}

TEST(FilesRoundTrip, BadRequestsAreRefused) {
  testsupport::TempDir dir;
  std::string v = MakeVolume(dir);
  WriteFile(dir / "outside/secret", "s");
  // A link inside the volume to a folder outside it: a PATH through it would read a file that is
  // not the volume's.
  ASSERT_EQ(0, symlink((dir / "outside").c_str(), (v + "/etc/up").c_str()));
  // `message` is a part of the expected error output. The upper-case GUID case gets as far as the
  // missing path, which shows that the VM was found regardless of case, while the fragment 56:4d
  // finds none.
  struct Case {
    const char* args;
    int code;
    const char* message;
  } cases[] = {
      {"--vm web01 --volume C /etc/../../x", 2, "paths stay inside the volume"},
      {"--vm web01 --volume C etc", 2, "must start with \"/\""},
      {"--vm web01 --volume D /etc", 2, "has no guest volume 'D' (volumes: C)"},
      {"--vm nobody --volume C /etc", 2, "holds no VM named 'nobody' (by GUID, display name or folder name); its VMs:"},
      {"--vm 56:4d --volume C /missing", 2, "holds no VM"},
      {"--vm 564D1234-5678-90AB-CDEF-1234567890AB --volume C /missing", 2, "volume C has no '/missing'"},
      {"--vm web01 --volume C /etc/up/secret", 2, "'/etc/up' of PATH '/etc/up/secret' is a link"},
  };
  for (const Case& c : cases) {
    Outcome r = Shell(dir, Dmhost() + " files --snapshot snap --out x.stream " + c.args);
    EXPECT_EQ(c.code, r.code) << c.args << "\n" << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.message)) << c.args << "\n" << r.err;
  }
}

// A stream file written by hand through the real writer: `body` sends its entries.
void WriteEntryStream(const std::string& path, const std::function<void(vsArchive&)>& body) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_LE(0, fd);
  {
    // The inner block destroys the writer, then the pipe it writes to, before the descriptor is
    // closed. The writer is closed before the pipe for the same reason. An ASSERT that fails
    // inside `body` leaves only `body`, so the closing steps still run.
    CPipelayer pipe(fd);
    vsArchive writer(nullptr, nullptr, nullptr, "");
    ASSERT_EQ(0, writer.init(&pipe, nullptr, ""));
    body(writer);
    writer.close(true);
    EXPECT_TRUE(pipe.Close(true));
  }
  close(fd);
}

// One complete file entry `name` holding `data`, mode 0644.
void SendFileEntry(vsArchive& writer, const std::string& name, const std::string& data) {
  vsFileEntry e;
  e.name = name;
  // The size is announced before the data, and the calls must come in this order: header, data,
  // end. EntryDataIsBoundedByItsSize sends its entries itself because it needs sizes that do not
  // agree.
  e.size = data.size();
  e.mode = 0644;
  ASSERT_EQ(0, writer.sendFileEntryHeader(e));
  ASSERT_EQ(0, writer.allocateAndSendDataBuffer(data.data(), data.size()));
  ASSERT_EQ(0, writer.sendEOF(true, 0));
}

// Entries whose data or holes pass their size, written by hand: with
// --force (verify refuses them anyway) the restore writes no byte past an
// entry's size, and a file's holes count in its length.
TEST(FilesRoundTrip, EntryDataIsBoundedByItsSize) {
  struct Piece {
    bool hole;
    unsigned long size;
  };
  struct Case {
    const char* name;
    int kind;  // of vsFileEntry
    unsigned long long size;
    // Sent in order after the header. In the fourth case 4 bytes of data and a hole of 6 fill the
    // size of 10 exactly; in the fifth the same pieces fall short of 20, which restores 10 bytes
    // with exit 0 and a note in the output.
    std::vector<Piece> pieces;
    int code;
    long long restoredSize;  // -1: not there
    bool saysIncomplete;
  } cases[] = {
      {"more data than the size", vsFileEntry::kFile, 2, {{false, 10}}, 1, -1, false},
      {"a hole past the size", vsFileEntry::kFile, 4, {{false, 2}, {true, 1UL << 40}}, 1, -1, false},
      {"data in a folder", vsFileEntry::kFolder, 0, {{false, 3}}, 1, -1, false},
      {"holes at the end are part of the file", vsFileEntry::kFile, 10, {{false, 4}, {true, 6}}, 0, 10, false},
      {"less data than the size", vsFileEntry::kFile, 20, {{false, 4}, {true, 6}}, 0, 10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    WriteEntryStream(dir / "s.stream", [&](vsArchive& writer) {
      vsFileEntry e;
      e.name = "vm\\C/e";
      e.kind = static_cast<vsFileEntry::Kind>(c.kind);
      e.size = c.size;
      e.mode = 0644;
      ASSERT_EQ(0, writer.sendFileEntryHeader(e));
      // Must be at least as long as the largest data piece, here 10 bytes. Holes take nothing from
      // it, so the hole of 1UL << 40 costs no memory.
      std::string data(16, 'd');
      for (const Piece& p : c.pieces) {
        ASSERT_EQ(0, p.hole ? writer.sendHole(p.size) : writer.allocateAndSendDataBuffer(data.data(), p.size));
      }
      ASSERT_EQ(0, writer.sendEOF(true, 0));
    });
    Outcome r = Shell(dir, Dmhost() + " restore s.stream --to out --force");
    EXPECT_EQ(c.code, r.code) << r.err;
    struct stat st;
    bool there = lstat((dir / "out/vm/C/e").c_str(), &st) == 0;
    if (c.restoredSize < 0) {
      // In the folder case the folder itself may have been made; what must not exist is a file.
      EXPECT_TRUE(!there || S_ISDIR(st.st_mode)) << "no file of what the entry holds";
      EXPECT_NE(std::string::npos, r.err.find("holds more than its size")) << r.err;
    } else {
      ASSERT_TRUE(there);
      EXPECT_EQ(c.restoredSize, st.st_size);
      // Both cases that restore a file hold the same pieces, so one expected value serves: four
      // d's, then the hole read back as six zero bytes.
      EXPECT_EQ(std::string(4, 'd') + std::string(6, '\0'), ReadFile(dir / "out/vm/C/e"));
      EXPECT_EQ(c.saysIncomplete, r.out.find("1 entries were not read completely") != std::string::npos) << r.out;
    }
  }
}

// Two restores into one folder: the second refuses at once, as for any stream.
TEST(FilesRoundTrip, ASecondRestoreIntoTheSameFolderRefuses) {
  testsupport::TempDir dir;
  WriteEntryStream(dir / "s.stream", [](vsArchive& writer) { SendFileEntry(writer, "vm\\C/f", "ok"); });
  testsupport::MakeDirs(dir / "to");
  int held = open((dir / "to").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_LE(0, held);
  // flock belongs to the open file, so a dmhost that opens the folder itself meets this lock as it
  // would another process's. O_CLOEXEC keeps the descriptor out of the commands run below, and
  // closing it here releases the lock.
  ASSERT_EQ(0, flock(held, LOCK_EX));
  Outcome r = Shell(dir, Dmhost() + " restore s.stream --to to");
  EXPECT_EQ(1, r.code);
  EXPECT_NE(std::string::npos, r.err.find("another restore is writing into this folder")) << r.err;
  EXPECT_FALSE(testsupport::Exists(dir / "to/vm"));
  close(held);
  // Succeeds without --force, so the refused run left no file in the way.
  EXPECT_EQ(0, Shell(dir, Dmhost() + " restore s.stream --to to").code);
  EXPECT_EQ("ok", ReadFile(dir / "to/vm/C/f"));
}

// A stream written by hand with entry names no restore may write.
TEST(FilesRoundTrip, EntryNamesLeavingTheFolderAreRefusedEvenWithForce) {
  // A control character breaks the one name rule of every stream; the
  // restore's temporary names hold one.
  const std::string names[] = {"vm\\C/../../escape", "vm\\C/./x", "\\C/abs",         "/abs\\C/x",
                               "vm\\C//x",           "..\\C/x",   "vm\\C/tab\tname", "vm\\C/\x01restore-tmp.1"};
  for (const std::string& name : names) {
    testsupport::TempDir dir;
    WriteEntryStream(dir / "bad.stream", [&](vsArchive& writer) {
      // A good entry goes first: since not even this one may appear, the names have to be checked
      // before anything is written.
      SendFileEntry(writer, "vm\\C/fine", "ok");
      SendFileEntry(writer, name, "no");
    });
    Outcome r = Shell(dir, Dmhost() + " restore bad.stream --to out/deep --force");
    EXPECT_EQ(1, r.code) << name;
    EXPECT_NE(std::string::npos, r.err.find("refused")) << name << "\n" << r.err;
    // Looks at the parent of the target out/deep, so the restore may not even have created its
    // folder.
    EXPECT_FALSE(testsupport::Exists(dir / "out")) << name << ": nothing is written";
    Outcome verify = Shell(dir, Dmhost() + " verify bad.stream");
    EXPECT_EQ(1, verify.code) << name;
  }
}

}  // namespace
