// Items that a job wrote but not whole: the copy's tracker, watching the
// real endpoint as a copy does, names each item that ended as failed or
// holds another number of bytes than its header said (a file that grew or
// shrank while it was read), so `copy` and `files` exit 1 on them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "host/job/CopyTracker.h"
#include "interfaces/CPipelayer.h"
#include "interfaces/vsArchive.h"

namespace dmhost {
namespace {

// Scripts of archive calls are run one by one against a fresh tracker, to see which items it
// counts as not whole. Header, Node and Data shorten the long send calls; each script in the case
// table uses them to write items into a vsArchive. The archive writes through a CPipelayer whose
// observer is the CopyTracker, so the tracker sees what a copy would send. After the archive and
// then the pipe are closed, the tracker's problem list is compared with the one text the case
// expects, or with an empty list.
int Header(vsArchive& a, const std::string& name, unsigned long long size, bool container = false) {
  return a.sendFileHeader(name, size, 0, container, false, false, 0, 0, 0, 0, false, false, false);
}

int Node(vsArchive& a, const std::string& name, unsigned long long size, long kind) {
  return a.sendFCFileHeader(name, size, kind, false, false, 0, 0, 0, 0, false, false, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
}

// The content is n times 'x', since only the number of bytes matters to these cases.
int Data(vsArchive& a, size_t n) {
  std::string bytes(n, 'x');
  return a.allocateAndSendDataBuffer(bytes.data(), static_cast<unsigned long>(n));
}

TEST(ItemEnding, ItemsNotWholeAreNamed) {
  struct Case {
    const char* name;
    std::function<void(vsArchive&)> write;
    std::string expected;  // "" = the item is whole
  };
  const Case cases[] = {
      {"a file sent whole",
       [](vsArchive& a) {
         Header(a, "\\vm\\vm.vmx", 10);
         Data(a, 10);
         a.sendEOF(true, 0);
       },
       ""},
      {"a file that grew",
       [](vsArchive& a) {
         Header(a, "\\vm\\vm.vmx", 10);
         Data(a, 12);
         a.sendEOF(true, 0);
       },
       "\"\\vm\\vm.vmx\" changed while it was read (its header says 10 bytes; 12 were sent)"},
      {"a file that shrank",
       [](vsArchive& a) {
         Header(a, "\\vm\\vm.vmx", 10);
         Data(a, 4);
         a.sendEOF(true, 0);
       },
       "\"\\vm\\vm.vmx\" changed while it was read (its header says 10 bytes; 4 were sent)"},
      {"an extent of holes and data",
       [](vsArchive& a) {
         Header(a, "\\vm\\d.raw", 8192, true);
         a.sendEOF(true, 0);
         // The container above is ended before its extent begins. A hole counts towards the
         // extent's size as data does: 4096 of hole and 4096 of data make the 8192 of its header.
         Header(a, "\\vm\\d.raw\\Extent1", 8192);
         a.sendHole(4096);
         Data(a, 4096);
         a.sendEOF(true, 0);
       },
       ""},
      {"an item its reader ended as failed",
       [](vsArchive& a) {
         Header(a, "\\vm\\vm.nvram", 10);
         Data(a, 10);
         a.sendEOF(false, 0);
       },
       "\"\\vm\\vm.nvram\" ended as failed"},
      {"an item left open",
       [](vsArchive& a) {
         // The next header comes with no sendEOF for this item. Only the first item is expected in
         // the list; vm.vmsd, with 0 bytes announced and none sent, is whole.
         Header(a, "\\vm\\vm.nvram", 10);
         Header(a, "\\vm\\vm.vmsd", 0);
         a.sendEOF(true, 0);
       },
       "\"\\vm\\vm.nvram\" ended as failed"},
      {"a folder-disk file that grew",
       [](vsArchive& a) {
         Node(a, "\\vm\\docs\\a.txt", 3, 1);
         Data(a, 5);
         a.sendEOF(true, 0);
       },
       "\"\\vm\\docs\\a.txt\" changed while it was read (its header says 3 bytes; 5 were sent)"},
      {"a folder-disk link",
       [](vsArchive& a) {
         // Kind 3 with size 0 is followed by 6 bytes and is still expected to be whole, so a
         // link's bytes must not be held against its header as those of kind 1 are.
         Node(a, "\\vm\\docs\\l", 0, 3);
         Data(a, 6);
         a.sendEOF(true, 0);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Declared outside the block below, so that it outlives the pipe that holds a pointer to it
    // and can be asked once both closes are done.
    CopyTracker tracker(nullptr, 4096);
    {
      CPipelayer pipe(fd);
      pipe.SetObserver(&tracker);
      vsSim sim;
      vsArchive archive(nullptr, nullptr, &sim, "");
      ASSERT_EQ(archive.init(&pipe, nullptr, ""), 0);
      c.write(archive);
      EXPECT_EQ(archive.close(true), 0);
      EXPECT_TRUE(pipe.Close(true)) << pipe.LastError();
    }
    close(fd);
    // A whole item becomes an empty list, not a list with one empty string, so the checks below
    // also prove that nothing was named and that the count is 0.
    const std::vector<std::string> expected =
        c.expected.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.expected};
    EXPECT_EQ(tracker.ItemProblems(), expected);
    EXPECT_EQ(tracker.ItemProblemCount(), expected.size());
  }
}

}  // namespace
}  // namespace dmhost
