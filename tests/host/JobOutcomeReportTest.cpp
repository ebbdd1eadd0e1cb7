// What a job's end tells the user: entries the readers noted (left out,
// read short, changed while read) fail the exit even when every call
// worked, and the advice after a stop fits the disk that was cut.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "host/job/CopyTracker.h"
#include "host/job/EntryNotesReport.h"
#include "host/job/JobSession.h"
#include "host/job/RunRestartAdvice.h"
#include "host/util/HostError.h"

namespace dmhost {
namespace {

// What `print` writes to a stream of its own.
template <typename Print>
std::string Captured(Print print) {
  // open_memstream sets text and size for good only when the stream is flushed or closed, so
  // fclose must come before the string is built. The buffer then belongs to the caller and is
  // freed here, after its copy is made.
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  print(out);
  std::fclose(out);
  std::string result(text, size);
  std::free(text);
  return result;
}

TEST(EntryNotesReport, NamesEveryKeptEntryAndCountsTheRest) {
  EntryNotes notes;
  // The counts are larger than the list on purpose: 2 + 1 + 150 = 153 entries, of which 3 are kept
  // in first, so the report has to end with "and 150 more". The one entry read short also checks
  // the singular wording.
  notes.leftOut = 2;
  notes.readShort = 1;
  notes.changed = 150;
  notes.first = {{EntryNoteKind::kLeftOut, "vm\\C/fifo", "special file: a FIFO"},
                 {EntryNoteKind::kReadShort, "vm\\C/big", "4096 of 10000 bytes were read: EIO"},
                 {EntryNoteKind::kChanged, std::string("\\vm\\coll\\esc\x1b[2J"), "it grew while it was read"}};
  std::string text = Captured([&](FILE* out) { PrintEntryNotes(out, "dmhost copy", notes); });
  EXPECT_NE(std::string::npos, text.find("dmhost copy: not a clean copy: 2 entries were left out, 1 entry was read "
                                         "short, 150 entries were changed while read:\n"))
      << text;
  EXPECT_NE(std::string::npos, text.find("  left out: vm\\C/fifo: special file: a FIFO\n")) << text;
  EXPECT_NE(std::string::npos, text.find("  read short (ended as failed): vm\\C/big: 4096 of")) << text;
  // A name cannot drive the terminal.
  EXPECT_NE(std::string::npos, text.find("esc\\x1b[2J: it grew")) << text;
  // The escape byte has to be gone from the whole text, not just be spelled out once as the check
  // above shows.
  EXPECT_EQ(std::string::npos, text.find('\x1b')) << text;
  EXPECT_NE(std::string::npos, text.find("  (and 150 more; the readers' logs name each)\n")) << text;
  // Without a noted entry nothing at all is printed, not even the heading.
  EXPECT_EQ("", Captured([&](FILE* out) { PrintEntryNotes(out, "dmhost copy", EntryNotes()); }));
}

TEST(EntryNotesReport, SetMembersAddUpAndKeepAtMostTheBound) {
  EntryNotes one, all;
  // One member already fills the list to the bound. Adding it twice must double the count to 2 *
  // kKept while the list stays at kKept entries, so entries past the bound are counted but not
  // stored.
  one.leftOut = EntryNotes::kKept;
  one.first.assign(EntryNotes::kKept, EntryNote{EntryNoteKind::kLeftOut, "n", "w"});
  AddEntryNotes(one, &all);
  AddEntryNotes(one, &all);
  EXPECT_EQ(2 * EntryNotes::kKept, all.leftOut);
  EXPECT_EQ(EntryNotes::kKept, all.first.size());
}

// Every call worked and the stream is closed as succeeded, but something
// asked for is not in it as it was: exit 1.
TEST(EntryNotesReport, ANotedEntryFailsTheExitOfASucceededJob) {
  // The round without a note is the control: all else is equal, so the change from kExitOk to
  // kExitFailed can come only from the note.
  for (bool noted : {false, true}) {
    SCOPED_TRACE(noted);
    JobSpec job;
    job.reader = ReaderKind::kFileLevel;
    SessionOptions options;
    options.command = "files";
    options.outPath = "s.stream";
    options.quiet = true;
    CopyTracker tracker(nullptr, 1 << 20);
    SessionResult result;
    // Both flags say that the job itself went well, which rules out a failed call or an unclosed
    // stream as the cause of the exit code.
    result.outcome.succeeded = true;
    result.outcome.streamClosed = true;
    if (noted) {
      result.outcome.notes.leftOut = 1;
      result.outcome.notes.first = {{EntryNoteKind::kLeftOut, "vm\\C/fifo", "special file"}};
    }
    EXPECT_EQ(noted ? kExitFailed : kExitOk, ReportSession(job, options, tracker, &result));
  }
}

// Each case feeds the tracker the items of a job that stopped, then looks for one text that the
// advice must hold and one that it must not, so that the advice for one sort of disk cannot slip
// into that for another.
TEST(RunRestartAdvice, FitsTheDiskThatWasCut) {
  struct Case {
    const char* what;
    bool folderDisk;
    bool anyDisk;
    const char* says;
    const char* never;
  } cases[] = {
      {"nothing sent", false, false, "To finish, run the job job.xml again.", "startExtent"},
      {"an image disk", false, true, "whose startExtent is 3 (docs/host.md)", "folder disk"},
      {"a folder disk", true, true,
       "(folder disk \"coll\" was cut; folder disks are copied whole, so it is sent again)", "startExtent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CopyTracker tracker(nullptr, 4096);
    if (c.anyDisk) {
      tracker.OnItem("\\vm", 0, true);
      if (c.folderDisk) {
        // The folder disk is cut after its root and one file of 5 bytes, kind 1. No end is
        // reported for either.
        tracker.OnCollectionItem("\\vm\\coll", 0, 0);
        tracker.OnCollectionItem("\\vm\\coll\\a", 5, 1);
      } else {
        // The disk has room for four extents of 4096 (16384 / 4096), and the items stop after the
        // second. The advice is therefore expected to go on at extent 3.
        tracker.OnDiskInfo("vm", "d", 16384);
        tracker.OnItem("\\vm\\d", 16384, true);
        tracker.OnItem("\\vm\\d\\Extent1", 4096, false);
        tracker.OnItem("\\vm\\d\\Extent2", 4096, false);
      }
    }
    std::string advice = RunRestartAdvice("job.xml", tracker);
    EXPECT_NE(std::string::npos, advice.find(c.says)) << advice;
    EXPECT_EQ(std::string::npos, advice.find(c.never)) << advice;
  }
}

}  // namespace
}  // namespace dmhost
