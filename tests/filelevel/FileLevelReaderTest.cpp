// The file-level reader through the plug-in: request parsing, the collect
// file, the walk with wildcards, and sending through the file backup engine.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <regex>

#include "FileLevelFixture.h"

namespace filelevel {
namespace {

using testsupport::CountOf;
using testsupport::WriteFile;

// Counts what readdir returns for /proc/self/fd, which includes ".", ".." and the descriptor
// opendir itself holds. These extras are the same on every call, so a result only means something
// when compared with another one. The count is 0 when the folder cannot be opened.
int OpenDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (d && readdir(d)) ++n;
  if (d) closedir(d);
  return n;
}

// etc/a.conf, etc/b.txt, etc/sub/c.conf, etc/sub.conf/ (a folder), a link
// to etc, a link to a folder outside the volume.
void MakeTree(const std::string& v, const std::string& outside) {
  WriteFile(v + "/etc/a.conf", "a");
  WriteFile(v + "/etc/b.txt", "b");
  // The literal is split after \x12 because a hex escape takes in every hex digit that follows it.
  // Written in one piece, "\x12b" would be read as the single code 0x12b.
  WriteFile(v + "/etc/a\x12"
                "b",
            "code 18 in a name");
  WriteFile(v + "/etc/sub/c.conf", "c");
  // This folder's name ends in .conf, so a pattern meant for files matches a folder too. It also
  // sorts next to "sub", which pins down the walk order in PathRules.
  testsupport::MakeDirs(v + "/etc/sub.conf");
  WriteFile(outside + "/secret", "s");
  WriteFile(outside + "/sub/deeper", "d");
  ASSERT_EQ(0, symlink((v + "/etc").c_str(), (v + "/lnk").c_str()));
  ASSERT_EQ(0, symlink(outside.c_str(), (v + "/out").c_str()));
}

// The first case has a third backslash part, "third", which is ignored: the request succeeds and
// the logged volume is just C.
TEST(FileLevelRequest, OnSnapSrcPathParsesVmAndVolume) {
  struct Case {
    const char* path;
    int result;
    const char* logged;
  } cases[] = {
      {"564d1234-5678-90ab-cdef-1234567890ab\\C\\third", 0,
       "Parsed SnapSrcPath VM [564d1234-5678-90ab-cdef-1234567890ab] with Volume GUID:[C]"},
      {"564d1234-5678-90ab-cdef-1234567890ab", -1,
       "Error parsing the VM Guid from the snap source path [564d1234-5678-90ab-cdef-1234567890ab]"},
      {"564d/x\\C", -1, "[ERROR] Linux path received for restore to a Windows SN.[564d/x\\C]"},
      {"00000000-0000-0000-0000-000000000001\\C", -1, "Failed to mount VM"},
  };
  // Each case gets a job of its own, because the log is searched for exactly one occurrence and
  // must hold the lines of a single request.
  for (const Case& c : cases) {
    FileLevelJob job;
    job.Start();
    EXPECT_EQ(c.result, job->OnSnapSrcPath(c.path)) << c.path;
    EXPECT_EQ(1, CountOf(job.Log(), c.logged)) << c.path;
    // "564d/x\C" would split cleanly into VM "564d/x" and volume "C". The missing "Parsed" line
    // therefore shows that the slash is looked for before the path is split.
    if (std::string(c.path).find('/') != std::string::npos) {
      EXPECT_EQ(0, CountOf(job.Log(), "Parsed SnapSrcPath")) << "split before the slash test: " << c.path;
    }
  }
}

TEST(FileLevelRequest, SmallestArchiveFileHoldingTheVmIsBrowsed) {
  FileLevelJob job;
  // Archive file 22 comes first in the list and is also the one opened, yet 21 is expected in the
  // mount. Neither the order of the list nor the opened file decides which snapshot is browsed.
  job.Start("22|21", 22);
  ASSERT_EQ(0, job->OnSnapSrcPath(Client("").c_str()));
  EXPECT_EQ(1, CountOf(job.ServiceLog(), "MountSnap afiles [21] "));
}

TEST(FileLevelRequest, VolumeByGuidOrNameFindsTheSameMount) {
  FileLevelJob job;
  job.Start();
  WriteFile(job.Volume() + "/x.txt", "x");
  // The three spellings run on one reader, so the later lookups happen with the earlier mappings
  // still present. The listed line keeps the volume as the request spelled it, and is not
  // rewritten to the name "C".
  for (std::string volume : {std::string("C"), std::string("c"), std::string(kVolumeGuid)}) {
    std::string collect = job.List(std::string(kVmGuid) + "\\" + volume + "/x.txt");
    ASSERT_FALSE(collect.empty()) << volume;
    EXPECT_EQ(std::vector<std::string>{std::string(kVmGuid) + "\\" + volume + "/x.txt"}, job.Lines(collect));
  }
  // EXPECT_LE with 1 first means "at least once". It is used for log lines that may be written
  // more than once, where EXPECT_EQ(1, ...) demands a single one.
  EXPECT_LE(1, CountOf(job.Log(), "VMVOL NAME [564D1234-5678-90AB-CDEF-1234567890AB\\C\\] "));
}

// Volumes whose names differ only in case are two volumes: a request takes
// the one named exactly, else the one named so ignoring case, and one that
// matches several only ignoring case is refused naming them.
TEST(FileLevelRequest, VolumeNamesDifferingInCaseStayApart) {
  FileLevelJob job;
  const std::string vmFolder = job.machine().root() + "/snaps/s21/web01";
  WriteFile(vmFolder + "/volumes.xml",
            "<volumes><volume name=\"C\" dir=\"guest/upper\"/><volume name=\"c\" dir=\"guest/lower\"/>"
            "<volume name=\"Data\" dir=\"guest/data1\"/><volume name=\"DATA\" dir=\"guest/data2\"/>"
            "<volume name=\"Logs\" dir=\"guest/logs\"/></volumes>");
  for (const char* folder : {"upper", "lower", "data1", "data2", "logs"}) {
    WriteFile(vmFolder + "/guest/" + folder + "/which.txt", folder);
  }
  job.Start();
  struct Case {
    const char* volume;
    const char* folder;  // the volume the request reaches; "" refused
  } cases[] = {
      {"C", "upper"}, {"c", "lower"}, {"Data", "data1"}, {"DATA", "data2"}, {"data", ""}, {"LOGS", "logs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.volume);
    std::string collect = job.List(std::string(kVmGuid) + "\\" + c.volume + "/which.txt");
    if (*c.folder == '\0') {
      EXPECT_TRUE(collect.empty());
      EXPECT_EQ(1, CountOf(job.Log(), "Volume [data] of VM [" + std::string(kVmGuid) +
                                          "] names more than one volume when case is ignored: [Data], [DATA]"))
          << job.Log();
      continue;
    }
    ASSERT_FALSE(collect.empty()) << job.Log();
    EXPECT_EQ(1, CountOf(job.Log(), "/web01/guest/" + std::string(c.folder) + "]\n")) << job.Log();
  }
}

TEST(FileLevelList, CollectFileNameAndRewrite) {
  FileLevelJob job;
  job.Start();
  WriteFile(job.Volume() + "/x.txt", "x");
  // The clock is read on both sides of the request, so the seconds in the file name are checked
  // against a range and the test holds even if a second passes in between.
  long long before = std::time(nullptr);
  std::string first = job.List(Client("/x.txt"));
  long long after = std::time(nullptr);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(first, m, std::regex(".*/jobresults/ColFile_JID7_AF21_Str2_([0-9]+)\\.txt"))) << first;
  long long seconds = std::stoll(m[1]);
  EXPECT_TRUE(before <= seconds && seconds <= after);
  std::string second = job.List(Client("/"));
  // The name stays the same for a later request on this reader, but the content is replaced: the
  // line for x.txt is gone and only the new one is left.
  EXPECT_EQ(first, second);
  EXPECT_EQ(std::vector<std::string>{Client("/")}, job.Lines(second));
}

// The collect file is made anew for each request: a link planted under its
// name is replaced, and what it points at is left alone.
TEST(FileLevelList, ALinkPlantedAtTheCollectFileIsNotWrittenThrough) {
  FileLevelJob job;
  job.Start();
  WriteFile(job.Volume() + "/x.txt", "x");
  std::string collect = job.List(Client("/x.txt"));
  ASSERT_FALSE(collect.empty());
  std::string victim = job.machine().root() + "/victim.txt";
  WriteFile(victim, "keep me\n");
  // The name must be free first, because symlink fails on a path that already exists.
  ASSERT_EQ(0, unlink(collect.c_str()));
  ASSERT_EQ(0, symlink(victim.c_str(), collect.c_str()));
  EXPECT_EQ(collect, job.List(Client("/x.txt")));
  EXPECT_EQ("keep me\n", testsupport::ReadFile(victim));
  struct stat st;
  // lstat looks at the name itself. stat would follow a link left in place and report the regular
  // victim file, so the test would pass without a new file having been made.
  ASSERT_EQ(0, lstat(collect.c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(std::vector<std::string>{Client("/x.txt")}, job.Lines(collect));
}

// A name with a line break would become two lines of the list: the file
// itself would be missed and the second line could name any other entry.
TEST(FileLevelList, NamesWithALineBreakArePassedOver) {
  const std::string names[] = {"a\nb", std::string("x\n") + kVmGuid + "\\C"};
  for (const std::string& odd : names) {
    FileLevelJob job;
    job.Start();
    WriteFile(job.Volume() + "/d/" + odd, "odd");
    WriteFile(job.Volume() + "/d/ok.txt", "ok");
    EXPECT_EQ(0, job.Copy(Client("/d/*"), 1)) << odd;
    std::string log = job.Log();
    std::vector<std::string> names;
    for (const Entry& e : job.Finish()) names.push_back(e.name);
    EXPECT_EQ(std::vector<std::string>{Client("/d/ok.txt")}, names) << odd;
    EXPECT_EQ(1, CountOf(log, "its name holds a line break, which the list cannot carry")) << log;
    ASSERT_EQ(1u, job.notes().leftOut) << odd;
    EXPECT_EQ(Client("/d/" + odd), job.notes().first.at(0).name);
  }
}

// The count the send logs is of lines, however long a listed path is.
TEST(FileLevelSend, CountOfFilesIsOfLinesNotBuffers) {
  // A last line without a line break still counts, so "/a", break, "/b" gives 2. An empty file
  // gives 1, not 0. The lengths around 1023 and 1024 would show a count that takes a full buffer
  // for a line.
  struct Case {
    std::string text;
    int lines;
  } cases[] = {
      {Client("/" + std::string(3000, 'p')) + "\n", 1},
      {Client("/" + std::string(1023, 'p')) + "\n" + Client("/" + std::string(1024, 'q')) + "\n", 2},
      {Client("/a") + "\n" + Client("/b"), 2},
      {"", 1},
  };
  for (const Case& c : cases) {
    FileLevelJob job;
    job.Start();
    // The request is made for its side effects: it maps the volume and yields the collect file's
    // name. The list it wrote is then overwritten with the text of the case.
    std::string collect = job.List(Client("/"));
    ASSERT_FALSE(collect.empty());
    WriteFile(collect, c.text);
    // None of the listed paths exists in the volume. The send still returns 0, so these cases test
    // the count alone.
    EXPECT_EQ(0, job->SendFiles(collect.c_str()));
    std::string wanted = "Total number of files to be sent: [" + std::to_string(c.lines) + "].";
    EXPECT_EQ(1, CountOf(job.Log(), wanted)) << c.text.size() << "\n" << job.Log();
  }
}

TEST(FileLevelList, PathRules) {
  // A pattern covers a whole name and ignores case: "*.CONF" finds a.conf, while "s?b" finds "sub"
  // but not "sub.conf". Names are matched below subfolders as well, which is how sub/c.conf gets
  // into the result.
  struct Case {
    std::string path;
    int wildcard;
    std::vector<std::string> lines;  // empty: the request fails
    const char* logged;
  } cases[] = {
      // Only the VM and volume parts: a final "/".
      {Client(""), 0, {Client("/")}, "m_SnapSrcPath = [564d1234-5678-90ab-cdef-1234567890ab\\C/]"},
      // Three backslash parts: no final "/", and no client mount path found.
      {Client("\\x"), 0, {}, "Failed to scan for srcMountPath"},
      // Code 18: what precedes the last one is kept.
      {Client("/etc/a\x12"
              "b\x12junk"),
       0,
       {Client("/etc/a\x12"
               "b")},
       "Stripped the delimiter"},
      // Wildcard off: exactly one line, even for a folder.
      {Client("/etc"), 0, {Client("/etc")}, "PathToRestore = [etc]"},
      // A wildcard at any depth, folders that match included.
      {Client("/etc/*.CONF"), 1, {Client("/etc/a.conf"), Client("/etc/sub/c.conf"), Client("/etc/sub.conf")}, ""},
      {Client("/etc/s?b"), 1, {Client("/etc/sub")}, ""},
      // A requested link is one line and not walked.
      {Client("/lnk/*"), 1, {Client("/lnk/*")}, ""},
      // A link on the way to the walked folder is not followed out of the volume.
      {Client("/out/sub/*"), 1, {}, "/out is a link or no folder"},
      {Client("/lnk/sub/*"), 1, {}, "/lnk is a link or no folder"},
      // ".." would leave the volume.
      {Client("/etc/../../x"), 0, {}, "a \"..\" component leads out of the volume"},
      {Client("/missing"), 0, {}, "Error while checking if Path"},
  };
  for (const Case& c : cases) {
    FileLevelJob job;
    job.Start();
    MakeTree(job.Volume(), job.machine().root() + "/outside");
    std::string collect = job.List(c.path, c.wildcard);
    if (c.lines.empty()) {
      EXPECT_EQ("", collect) << c.path;
    } else {
      // The comparison includes the order. A folder's content comes before the next name beside
      // it, so sub/c.conf precedes sub.conf, although a plain sort of whole paths would put "."
      // before "/".
      EXPECT_EQ(c.lines, job.Lines(collect)) << c.path;
    }
    // An empty text means that the case expects no particular log line.
    if (*c.logged) {
      EXPECT_LE(1, CountOf(job.Log(), c.logged)) << c.path << "\n" << job.Log();
    }
  }
}

TEST(FileLevelList, RefusedPathWritesNoCollectFileAndFailuresCloseIt) {
  FileLevelJob job;
  job.Start();
  EXPECT_EQ("", job.List(Client("/../etc")));
  // The folder is still empty, so the ".." is refused before the collect file is created, not
  // cleaned up afterwards.
  EXPECT_TRUE(testsupport::ListFiles(job.machine().jobResultsDir()).empty());
  int open = OpenDescriptors();
  for (const char* path :
       {"564d1234-5678-90ab-cdef-1234567890ab\\Nope/x", "564d1234-5678-90ab-cdef-1234567890ab\\C/gone"}) {
    // CreateListOfFilesToRead is called directly, since List would first hand "<VM>\Nope" to
    // OnSnapSrcPath. This way the lookup of the volume's mapping is the step that fails, and for
    // "gone" the step is the check of the path.
    FSRSnapSrcPath request;
    request.srcPath = path;
    std::string collect;
    EXPECT_EQ(-1, job->CreateListOfFilesToRead(request, collect)) << path;
    // An equal count after each failure shows that no descriptor stays open on the error paths.
    EXPECT_EQ(open, OpenDescriptors()) << path;
  }
  EXPECT_EQ(1,
            CountOf(job.Log(),
                    "Failure to map to VMGuidVolGuidToVolumePathMap: [564d1234-5678-90ab-cdef-1234567890ab\\Nope/]."));
}

TEST(FileLevelSend, EntriesOfAWholeFolder) {
  FileLevelJob job;
  job.Start();
  std::string v = job.Volume();
  MakeTree(v, job.machine().root() + "/outside");
  ASSERT_EQ(0, job.Copy(Client("/")));
  ASSERT_EQ(0, job.Copy(Client("/*"), 1));
  std::vector<Entry> entries = job.Finish();
  std::vector<std::pair<std::string, int>> got;
  for (const Entry& e : entries) {
    got.emplace_back(e.name, e.kind);
    EXPECT_TRUE(e.complete) << e.name;
  }
  std::vector<std::pair<std::string, int>> want = {
      {Client(""), 2},
      {Client("/etc"), 2},
      {Client("/etc/a.conf"), 1},
      {Client("/etc/b.txt"), 1},
      {Client("/etc/sub"), 2},
      {Client("/etc/sub/c.conf"), 1},
      {Client("/etc/sub.conf"), 2},
      {Client("/lnk"), 3},
      {Client("/out"), 3},
  };
  EXPECT_EQ(want, got);
  EXPECT_EQ("c", entries[5].data);
  // The name holding code 18 is one no stream name may hold: left out, and
  // named for the job's outcome.
  ASSERT_EQ(1u, job.notes().leftOut);
  EXPECT_EQ(Client("/etc/a\x12"
                   "b"),
            job.notes().first.at(0).name);
}

TEST(FileLevelSend, EngineCases) {
  struct Case {
    const char* name;
    std::string settings;
    std::vector<std::string> lines;  // the collect file, written by hand after a request set the mapping
    int result;
    std::vector<std::string> names;  // entries in the stream
    const char* logged;              // in the reader's or the platform's log
    std::string leftOut;             // the entry noted as left out for the job's outcome; "" for none
  } cases[] = {
      {"empty list", "", {}, 0, {}, "Total number of files to be sent: [1]", ""},
      {"second file skipped",
       "",
       {Client("/a.txt"), Client("/fifo"), Client("/c.txt")},
       0,
       {Client("/a.txt"), Client("/c.txt")},
       "passing over",
       Client("/fifo")},
      {"vanished file skipped",
       "",
       {Client("/gone"), Client("/a.txt")},
       0,
       {Client("/a.txt")},
       "vanished",
       Client("/gone")},
      {"a link on the way is not followed",
       "",
       {Client("/out/secret"), Client("/a.txt")},
       0,
       {Client("/a.txt")},
       "unreachable",
       Client("/out/secret")},
      {"a name with a control character",
       "",
       {Client("/tab\tname"), Client("/a.txt")},
       0,
       {Client("/a.txt")},
       "its name holds a control character, which no stream name may hold",
       Client("/tab\tname")},
      {"a mapped path leaving the volume",
       "",
       {Client("/a.txt"), Client("/../../outside/secret")},
       -1,
       {Client("/a.txt")},
       "Open Files For Backup indicates FAIL_BACKUP.",
       ""},
      {"a line no mapping covers", "", {"elsewhere/x"}, -1, {}, "no mapping for the listed path", ""},
  };
  for (const Case& c : cases) {
    FileLevelJob job(c.settings);
    job.Start();
    std::string v = job.Volume();
    WriteFile(v + "/a.txt", "a");
    WriteFile(v + "/c.txt", "c");
    WriteFile(job.machine().root() + "/outside/secret", "s");
    ASSERT_EQ(0, mkfifo((v + "/fifo").c_str(), 0600));
    ASSERT_EQ(0, symlink((job.machine().root() + "/outside").c_str(), (v + "/out").c_str()));
    std::string collect = job.List(Client("/a.txt"));
    ASSERT_FALSE(collect.empty());
    std::string text;
    for (const std::string& l : c.lines) text += l + "\n";
    WriteFile(collect, text);
    EXPECT_EQ(c.result, job->SendFiles(collect.c_str())) << c.name;
    std::string logs = job.Log() + job.PlatformLog();
    std::vector<Entry> entries = job.Finish();
    std::vector<std::string> names;
    for (const Entry& e : entries) names.push_back(e.name);
    EXPECT_EQ(c.names, names) << c.name;
    EXPECT_LE(1, CountOf(logs, c.logged)) << c.name << "\n" << logs;
    // What was asked for and not sent reaches the job's outcome.
    EXPECT_EQ(c.leftOut.empty() ? 0u : 1u, job.notes().Total()) << c.name;
    if (!c.leftOut.empty() && !job.notes().first.empty()) {
      EXPECT_EQ(EntryNoteKind::kLeftOut, job.notes().first[0].kind) << c.name;
      EXPECT_EQ(c.leftOut, job.notes().first[0].name) << c.name;
    }
  }
}

TEST(FileLevelSend, FileNotReadCompletelyEndsBadAndTheRunGoesOn) {
  FileLevelJob job(R"(<section name="FileBackup"><value name="nReadBufferSize">4096</value>
                      <value name="sFailReadAt">/big.bin</value></section>)");
  job.Start();
  WriteFile(job.Volume() + "/d/big.bin", std::string(10000, 'x'));
  WriteFile(job.Volume() + "/d/next.txt", "n");
  EXPECT_EQ(0, job.Copy(Client("/d/*"), 1));
  std::vector<Entry> entries = job.Finish();
  ASSERT_EQ(2u, entries.size());
  EXPECT_FALSE(entries[0].complete);
  EXPECT_EQ(4096u, entries[0].data.size());
  EXPECT_TRUE(entries[1].complete);
  EXPECT_EQ("n", entries[1].data);
  ASSERT_EQ(1u, job.notes().readShort);
  EXPECT_EQ(Client("/d/big.bin"), job.notes().first.at(0).name);
  EXPECT_NE(std::string::npos, job.notes().first.at(0).why.find("4096 of 10000 bytes were read"));
}

// A listing ends at a stop and past the entries one request may list, the
// request failing with a log line that says why.
TEST(FileLevelList, AStopOrTooManyEntriesEndTheListing) {
  const struct {
    const char* name;
    const char* settings;
    bool stop;
    const char* logged;
  } cases[] = {
      {"stop", "", true, "the walk of "},
      {"bound", R"(<section name="FileBackup"><value name="nMaxListedEntries">3</value></section>)", false,
       "the listing stopped at 3 entries, in folder "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileLevelJob job(c.settings);
    job.Start();
    for (int i = 0; i < 5; ++i) WriteFile(job.Volume() + "/d/f" + std::to_string(i), "x");
    if (c.stop) job.stop().Set();
    EXPECT_EQ("", job.List(Client("/d/*"), 1));
    EXPECT_NE(std::string::npos, job.Log().find(c.logged)) << job.Log();
    EXPECT_TRUE(job.Finish().empty());
  }
}

TEST(FileLevelSend, StopBetweenFilesFails) {
  FileLevelJob job;
  job.Start();
  WriteFile(job.Volume() + "/a.txt", "a");
  std::string collect = job.List(Client("/a.txt"));
  // The stop is set after the list is made and before the send, so it is seen before the first
  // file and the stream stays without entries.
  job.stop().Set();
  EXPECT_EQ(-1, job->SendFiles(collect.c_str()));
  EXPECT_EQ(1, CountOf(job.Log(), "DataReaderVMware::isStopSignaled: Stop signaled by FsRestoreHead."));
  EXPECT_TRUE(job.Finish().empty());
}

// A stop while a big file is read ends that file incomplete at once, and
// the send fails even though the file was the list's last.
// Sets the stop event once the first data record has been accepted: the
// stop comes inside the file, at a known point, on the sending thread.
class StopAtFirstData : public PipelineObserver {
 public:
  explicit StopAtFirstData(KyEvent* stop) : stop_(stop) {}
  void OnData(unsigned long long) override { stop_->Set(); }

 private:
  KyEvent* stop_;
};

TEST(FileLevelSend, StopWithinAFileEndsItIncompleteAndFails) {
  FileLevelJob job(R"(<section name="FileBackup"><value name="nReadBufferSize">4096</value></section>)");
  job.Start();
  const size_t size = 1u << 20;
  WriteFile(job.Volume() + "/big.bin", std::string(size, 'b'));
  std::string collect = job.List(Client("/big.bin"));
  ASSERT_FALSE(collect.empty());
  StopAtFirstData stopper(&job.stop());
  job.pipe().SetObserver(&stopper);
  int sent = job->SendFiles(collect.c_str());
  job.pipe().SetObserver(nullptr);
  EXPECT_EQ(-1, sent);
  std::vector<Entry> entries = job.Finish();
  ASSERT_EQ(1u, entries.size());
  EXPECT_FALSE(entries[0].complete);
  EXPECT_EQ(4096u, entries[0].data.size());
}

// Two requests on one reader, with the volume's folder replaced between
// them: the second reads the folder that is there now.
TEST(FileLevelSend, ASecondRequestSeesAFolderReplacedSinceTheFirst) {
  FileLevelJob job;
  job.Start();
  std::string v = job.Volume();
  WriteFile(v + "/d/a.txt", "old");
  EXPECT_EQ(0, job.Copy(Client("/d/a.txt")));
  // The old folder lives on under another name with "old" in it, so a reader that kept it open
  // from the first request would still read the old text without any error.
  ASSERT_EQ(0, rename((v + "/d").c_str(), (v + "/d.before").c_str()));
  WriteFile(v + "/d/a.txt", "new");
  EXPECT_EQ(0, job.Copy(Client("/d/a.txt")));
  std::vector<Entry> entries = job.Finish();
  ASSERT_EQ(2u, entries.size());
  EXPECT_EQ("old", entries[0].data);
  EXPECT_EQ("new", entries[1].data);
}

TEST(FileLevelSend, CollectFileNamesThatCannotBeUsed) {
  FileLevelJob job;
  job.Start();
  std::string missing = job.machine().root() + "/missing.txt";
  EXPECT_EQ(-1, job->SendFiles(missing.c_str()));
  // The count is logged even when the file cannot be opened, and then stands at 1, as for an empty
  // list.
  EXPECT_EQ(1, CountOf(job.Log(), "Total number of files to be sent: [1]."));
  EXPECT_EQ(1, CountOf(job.Log(), "DataReaderVMware::SendFiles: Failed to open collect file."));
  // Neither counting nor reading waits on a FIFO or reads through a link.
  std::string fifo = job.machine().root() + "/fifo.txt";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  std::string link = job.machine().root() + "/link.txt";
  // The link leads to an ordinary, readable list, so the failure below comes from the name being a
  // link and not from what it points at.
  WriteFile(job.machine().root() + "/real.txt", Client("/x") + "\n");
  ASSERT_EQ(0, symlink((job.machine().root() + "/real.txt").c_str(), link.c_str()));
  EXPECT_EQ(-1, job->SendFiles(fifo.c_str()));
  EXPECT_EQ(-1, job->SendFiles(link.c_str()));
  // The log builds up over the whole test: one line each for the missing file, the FIFO and the
  // link.
  EXPECT_EQ(3, CountOf(job.Log(), "Total number of files to be sent: [1]."));
  EXPECT_EQ(3, CountOf(job.Log(), "DataReaderVMware::SendFiles: Failed to open collect file."));
  // One slash and 1100 letters make the 1101 bytes named in the message.
  std::string longName = "/" + std::string(1100, 'n');
  EXPECT_EQ(-1, job->SendFiles(longName.c_str()));
  EXPECT_EQ(1, CountOf(job.Log(), "Collect file name of 1101 bytes does not fit"));
  EXPECT_EQ(-1, job->SendFiles(nullptr));
}

TEST(FileLevelLifecycle, SmallOperations) {
  FileLevelJob job;
  FSRSnapSrcPath request;
  EXPECT_EQ(1, job->SendComponentRestoreMsgHdr(request));
  EXPECT_EQ(1, CountOf(job.Log(), "ClBackup reader is null."));
  job.Start();
  // The result is 1 both before and after Start, so only the log tells the two cases apart.
  EXPECT_EQ(1, job->SendComponentRestoreMsgHdr(request));
  EXPECT_EQ(1, CountOf(job.Log(), "Sending dummy Component Restore Message header"));
  EXPECT_TRUE(job->EnableReadSecurityOnly(true));
  EXPECT_TRUE(job->isValid());
  // No collect file yet: reopening deletes nothing and says nothing.
  DMInitParams init;
  init.realmId = 1;
  init.appId = 42;
  init.jobId = 7;
  DMOpenArchiveParams open;
  open.archiveFileId = 21;
  open.archiveGroupId = 11;
  open.copyId = 1;
  open.realmId = 1;
  EXPECT_EQ(0, CountOf(job.Log(), "Collect file ["));
  WriteFile(job.Volume() + "/x", "x");
  std::string collect = job.List(Client("/x"));
  // Makes sure the file is there first. Otherwise its absence after the reopening would prove
  // nothing.
  ASSERT_TRUE(testsupport::Exists(collect));
  EXPECT_EQ(0, job->OpenArchiveFile(init, open));
  EXPECT_FALSE(testsupport::Exists(collect));
  EXPECT_EQ(1, CountOf(job.Log(), "Successfully deleted Collect file [" + collect + "]"));
}

// Without Initialize there is neither engine nor name mapper: the list is
// refused with a line, not a crash.
TEST(FileLevelLifecycle, ListWithoutInitializeFails) {
  FileLevelJob job;
  char list[] = "21";
  EXPECT_EQ(0, job->PreOpenArchiveFile(list, 0UL));
  DMInitParams init;
  DMOpenArchiveParams open;
  open.archiveFileId = 21;
  EXPECT_EQ(-1, job->OpenArchiveFile(init, open));
  WriteFile(job.Volume() + "/x", "x");
  EXPECT_EQ("", job.List(Client("/x")));
  EXPECT_EQ(1, CountOf(job.Log(), "The name mapper is not initialized: Initialize was not called or failed."))
      << job.Log();
}

// The collect file is deleted once, by whichever comes first; nothing then
// claims a failed deletion.
TEST(FileLevelLifecycle, CollectFileIsDeletedOnceWithoutAFalseFailure) {
  FileLevelJob job;
  job.Start();
  WriteFile(job.Volume() + "/x", "x");
  ASSERT_EQ(0, job.Copy(Client("/x")));
  job.Finish();
  EXPECT_EQ(1, CountOf(job.Log(), "Successfully deleted Collect file [")) << job.Log();
  EXPECT_EQ(0, CountOf(job.Log(), "Failed to delete Collect file")) << job.Log();
}

// A request whose volume is not mounted still calls Close(), but that
// Close ends the request only: the job's archive files stay counted and
// its later requests read on.
TEST(FileLevelLifecycle, FailedVolumeLookupLeavesTheArchiveFilesOpen) {
  FileLevelJob job;
  job.Start("21|22");
  WriteFile(job.Volume() + "/x", "x");
  EXPECT_EQ("", job.List(std::string(kVmGuid) + "\\Nope/x"));
  EXPECT_EQ(0, CountOf(job.Log(), "Close AFileList Ref Count")) << job.Log();
  EXPECT_EQ(0, job.Copy(Client("/x")));
  EXPECT_EQ(0, job->Close());  // the host's close of the first archive file
  EXPECT_EQ(1, CountOf(job.Log(), "Close AFileList Ref Count:[1]")) << job.Log();
  EXPECT_EQ(0, CountOf(job.Log(), "Close AFileList Ref Count:[0]")) << job.Log();
  std::vector<Entry> entries = job.Finish();
  ASSERT_EQ(1u, entries.size());
  EXPECT_EQ("x", entries[0].data);
}

}  // namespace
}  // namespace filelevel

namespace filelevel {
namespace {

TEST(FileLevelSend, WriterFailureFailsTheBackup) {
  FileLevelJob job(R"(<section name="Pipeline"><value name="nFailAtDataRecord">1</value>
                      <value name="bSyncWrites">true</value></section>)");
  job.Start();
  testsupport::WriteFile(job.Volume() + "/a.txt", "a");
  // A failure on the writing side ends the send with -1, unlike a failed read, which only marks
  // its own entry incomplete and lets the run go on.
  EXPECT_EQ(-1, job.Copy(Client("/a.txt")));
  EXPECT_EQ(1,
            testsupport::CountOf(job.Log(), "DataReaderVMware::SendFiles: ReadAndSendFileData indicates FAIL_BACKUP."));
}

}  // namespace
}  // namespace filelevel
