// Streams that fail verification: damaged on disk (a flipped byte, a cut),
// closed as failed, and built with names or extents that a restore must not
// follow. verify names the first problem with its offset; restore refuses
// (or, for names that would leave the folder, refuses even with --force).
#include <sys/stat.h>

#include <functional>

#include "CraftedStream.h"
#include "HostFixture.h"

namespace hosttest {
namespace {

// Bad streams come from two sources here: byte edits of a good copy that SetUp makes with the
// program, and item sequences written through CraftedStream, whose records are well formed but
// whose contents break a rule. Each is then given to verify, and mostly to restore with or without
// force, and the tests check exit codes, messages and what reached the disk. A crafted stream has
// to be closed and destroyed before the program reads it, which is why each one lives in its own
// block.
const char kGuid[] = "42a1b2c3-d4e5-4f60-8172-8394a5b6c7f2";

class DamagedStreamTest : public HostFixture {
 protected:
  void SetUp() override {
    DiskLayout l;
    l.extents = 16;
    l.data = {1, 2, 3, 4, 5, 6, 7, 8};
    vm_ = MakeVM(Snapshot(), "vm1", kGuid, {{DiskKind::kRaw, l}});
    ASSERT_EQ(Copy("good.stream", {"--extent-size", "65536"}).exitCode, 0);
    good_ = testsupport::ReadFile(Path("good.stream"));
    // Eight uncompressed extents of 65536 bytes make up most of the file. The tests rely on this
    // when they damage its middle and expect to hit extent data rather than the small items.
    ASSERT_GT(good_.size(), 8 * 65536u);
  }

  // Runs verify, then an unforced restore, which must fail before it creates the VM's folder. The
  // checks are EXPECTs, so a failure here does not stop the caller's remaining cases. Callers can
  // share the folder "restored" between cases because a refused restore leaves nothing in it.
  void ExpectRefused(const std::string& stream) {
    RunResult verify = Verify(stream);
    EXPECT_EQ(verify.exitCode, 1) << verify.out;
    EXPECT_NE(verify.err.find("offset "), std::string::npos) << verify.err;
    RunResult restore = Restore(stream, "restored");
    EXPECT_EQ(restore.exitCode, 1);
    EXPECT_NE(restore.err.find("fails verification"), std::string::npos) << restore.err;
    EXPECT_FALSE(testsupport::Exists(Path("restored") + "/" + kGuid)) << "nothing restored";
  }

  TestVM vm_;
  std::string good_;
};

TEST_F(DamagedStreamTest, DamagedStreamsAreRefused) {
  struct Case {
    const char* name;
    std::string bytes;
    // Only the cut in mid-item leaves an item that list can show as broken. The other cases put ""
    // here, and the loop then skips the check of the last item.
    const char* listEnding;  // how the broken item is listed, "" when none is
  };
  std::string flipped = good_;
  flipped[flipped.size() / 2] ^= 0x40;
  std::vector<Case> cases = {
      {"flipped", flipped, ""},
      {"cut", good_.substr(0, good_.size() / 2 + 100), "cut"},
      {"no end record", good_.substr(0, good_.size() - 64), ""},
      {"trailing bytes", good_ + "junk", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::WriteFile(Path("bad.stream"), c.bytes);
    ExpectRefused("bad.stream");
    RunResult list = List("bad.stream");
    // A damaged stream still gets a listing of what could be read, but list says that it stopped
    // early and exits with 1.
    EXPECT_EQ(list.exitCode, 1) << list.out;
    EXPECT_NE(list.out.find("cannot be read to its end"), std::string::npos) << list.out;
    if (c.listEnding[0] != '\0') {
      std::vector<ListedItem> items = ParseList(list.out);
      ASSERT_FALSE(items.empty());
      EXPECT_EQ(items.back().ending, c.listEnding);
    }
  }
}

TEST_F(DamagedStreamTest, ForceRestoresWhatPrecedesTheDamage) {
  // Without force this stream would be refused outright. The test depends on the .vmx standing in
  // the first half of the stream, ahead of the cut.
  testsupport::WriteFile(Path("cut.stream"), good_.substr(0, good_.size() / 2));
  RunResult restore = Restore("cut.stream", "restored", true);
  EXPECT_EQ(restore.exitCode, 1) << "the cut stays a failure";
  EXPECT_TRUE(testsupport::Exists(Path("restored") + "/" + kGuid + "/vm1.vmx"));
  EXPECT_EQ(testsupport::ReadFile(Path("restored") + "/" + kGuid + "/vm1.vmx"),
            testsupport::ReadFile(vm_.folder + "/vm1.vmx"));
}

TEST_F(DamagedStreamTest, ExtentsOutsideTheirDiskFailVerification) {
  struct Case {
    const char* name;
    const char* extent;
    size_t size;
  };
  const Case cases[] = {
      {"past the end", "\\vm\\d.img\\Extent3", 4096},  // disk of 2 extents
      {"longer than an extent", "\\vm\\d.img\\Extent1", 8192},
      {"short disk end overrun", "\\vm\\d.img\\Extent2", 4096},  // disk of 6144 bytes
      {"before its container", "\\vm\\other.img\\Extent1", 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      CraftedStream s(Path("crafted.stream"));
      s.File("\\vm", "");
      // The disk size decides what is out of bounds. With 8192 bytes and extents of 4096 there are
      // two extents, so Extent3 lies past the end. With 6144 bytes Extent2 has only 6144 - 4096 =
      // 2048 bytes left, and 4096 are sent.
      s.Disk("\\vm\\d.img", std::string(c.name) == "short disk end overrun" ? 6144 : 8192, 4096);
      s.File(c.extent, std::string(c.size, 'x'));
      s.Close();
    }
    RunResult verify = Verify("crafted.stream");
    EXPECT_EQ(verify.exitCode, 1);
    EXPECT_NE(verify.err.find("extent \"" + std::string(c.extent) + "\""), std::string::npos) << verify.err;
    // Forced, the restore writes nothing outside the disk, leaves the
    // extent out and says so.
    RunResult restore = Restore("crafted.stream", "forced", true);
    EXPECT_EQ(restore.exitCode, 1);
    EXPECT_NE(restore.err.find("left out: item \"" + std::string(c.extent) + "\""), std::string::npos) << restore.err;
    struct stat st;
    // A forced restore may leave no image at all, so the content is checked only if the file
    // exists. The payload is all 'x', so a single 'x' in the image would mean that bytes of the
    // rejected extent were written.
    if (stat((Path("forced") + "/vm/d.img.raw").c_str(), &st) == 0) {
      EXPECT_LE(static_cast<uint64_t>(st.st_size), 8192u);
      EXPECT_EQ(testsupport::ReadFile(Path("forced") + "/vm/d.img.raw").find('x'), std::string::npos);
    }
  }
}

TEST_F(DamagedStreamTest, FailedItemIsListedAndRefused) {
  {
    CraftedStream s(Path("failed.stream"));
    s.File("\\vm", "");
    s.File("\\vm\\vm.vmx", "old");
    s.Close();
  }
  // Puts a good "old" copy in place first, so that the forced restore at the end has something it
  // could wrongly overwrite.
  ASSERT_EQ(Restore("failed.stream", "restored").exitCode, 0);
  {
    CraftedStream s(Path("failed.stream"));
    s.File("\\vm", "");
    // The header announces twice the data, 14 bytes, but only the 7 of "partial" follow before the
    // item is ended as failed. List therefore reports 7 bytes for it.
    s.FailedFile("\\vm\\vm.vmx", "partial");
    s.Close();
  }
  RunResult verify = Verify("failed.stream");
  EXPECT_EQ(verify.exitCode, 1);
  EXPECT_NE(verify.err.find("item \"\\vm\\vm.vmx\" ended as failed"), std::string::npos) << verify.err;
  std::vector<ListedItem> items = ParseList(List("failed.stream").out);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].ending, "failed");
  EXPECT_EQ(items[1].data, 7u);
  // Forced, a configuration file that did not arrive whole keeps its old copy.
  ASSERT_EQ(Restore("failed.stream", "restored", true).exitCode, 0);
  EXPECT_EQ(testsupport::ReadFile(Path("restored") + "/vm/vm.vmx"), "old");
}

// With --force a disk whose extent ended as failed is restored as far as
// it goes, but named as incomplete from the first byte it may lack, and the
// restore fails: such an image never passes for the disk.
TEST_F(DamagedStreamTest, AnImageWithAFailedExtentIsNamedIncompleteAndFails) {
  {
    CraftedStream s(Path("failed.stream"));
    s.DiskInfo("vm", "ghost", 4096, 4096);  // named, never sent
    s.DiskInfo("vm", "dk", 3 * 4096, 4096);
    s.Disk("\\vm\\dk", 3 * 4096, 4096);
    s.Item("\\vm\\dk\\Extent1", 4096, {Data(std::string(4096, 'a'))});
    s.FailedFile("\\vm\\dk\\Extent2", std::string(2048, 'b'));
    s.Item("\\vm\\dk\\Extent3", 4096, {Data(std::string(4096, 'c'))});
    s.Close();
  }
  // list says what the stream holds of each disk, not only what was asked.
  RunResult list = List("failed.stream");
  EXPECT_NE(list.out.find("copy of disk \\vm\\dk: a full copy, incomplete: item \"\\vm\\dk\\Extent2\" ended as failed"),
            std::string::npos)
      << list.out;
  EXPECT_NE(list.out.find("copy of disk \\vm\\ghost: not in the stream"), std::string::npos) << list.out;
  RunResult r = Restore("failed.stream", "restored", true);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("restored/vm/dk.raw: incomplete from byte 6144"), std::string::npos) << r.err;
  EXPECT_EQ(testsupport::ReadFile(Path("restored") + "/vm/dk.raw"),
            std::string(4096, 'a') + std::string(2048, 'b') + std::string(2048, '\0') + std::string(4096, 'c'));
}

// A restore that fails part way (two passes: the items before it are in
// place) says what it kept and what it removed, not only why it ended.
TEST_F(DamagedStreamTest, AFailedRestoreSaysWhatItKeptAndRemoved) {
  {
    CraftedStream s(Path("bad.stream"));
    s.File("\\vm\\vm.vmx", "config");
    s.Disk("\\vm\\dk", 2 * 4096, 4096);
    s.Item("\\vm\\dk\\Extent1", 4096, {Data(std::string(4096, 'a'))});
    s.File(std::string("\\vm\\bad") + '\x01' + "name", "payload");
    s.Close();
  }
  RunResult r = Restore("bad.stream", "restored", true);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("restore: restored before the failure: 1 configuration file and 0 disk images of 1 VM into " +
                       Path("restored")),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("restore: removed: " + Path("restored") +
                       "/vm/dk.raw (a new image, 1 extent of this stream written): it was not complete"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(testsupport::ReadFile(Path("restored") + "/vm/vm.vmx"), "config");
  EXPECT_FALSE(testsupport::Exists(Path("restored") + "/vm/dk.raw"));
}

TEST_F(DamagedStreamTest, NamesThatLeaveTheFolderAreRefusedEvenWithForce) {
  // A control character is refused too: the restore's temporary names hold one.
  const std::string withControl = std::string("\\vm\\bad") + '\x01' + "name";
  // The names try a parent step at the VM level and at the file level, slashes hidden inside one
  // component, and an absolute path.
  const char* const names[] = {"\\..\\escape", "\\vm\\..", "\\vm\\sub/../../escape", "\\vm\\/etc/escape",
                               withControl.c_str()};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    {
      CraftedStream s(Path("evil.stream"));
      s.File(name, "payload");
      s.Close();
    }
    // verify holds names to the rule restore applies.
    RunResult verify = Verify("evil.stream");
    EXPECT_EQ(verify.exitCode, 1);
    EXPECT_NE(verify.err.find("item \"" + std::string(name) + "\""), std::string::npos) << verify.err;
    // Restoring two levels down keeps an escape inside the test's temporary folder, where it can
    // be seen: one level up from the target is out/escape, two levels up is escape. The listing of
    // "out" below also catches files written inside the target itself.
    RunResult restore = Restore("evil.stream", "out/inner", true);
    EXPECT_EQ(restore.exitCode, 1);
    EXPECT_NE(restore.err.find("item \""), std::string::npos) << restore.err;
    EXPECT_FALSE(testsupport::Exists(Path("escape")));
    EXPECT_FALSE(testsupport::Exists(Path("out/escape")));
    for (const std::string& f : testsupport::ListFiles(Path("out"))) ADD_FAILURE() << "written: " << f;
  }
}

// Streams whose every record is well formed but whose items contradict
// themselves: verify refuses each, so restore does too.
TEST_F(DamagedStreamTest, InconsistentSizesFailVerification) {
  // 2^63, so two such holes add up to exactly 2^64, which wraps to 0 in 64 bits. Holes carry no
  // bytes, so these streams stay small on disk.
  const unsigned long kHalf = 1UL << 63;
  struct Case {
    const char* name;
    std::function<void(CraftedStream*)> build;
    const char* expected;
  };
  const Case cases[] = {
      {"holes wrap around 2^64 in one item",
       [&](CraftedStream* s) {
         // A wrapped sum would come to 0 + 10 = 10 bytes and look harmless, so the overflow itself
         // has to be detected.
         s->Item("\\vm\\vm.vmx", UINT64_MAX, {Hole(kHalf), Hole(kHalf), Data(std::string(10, 'x'))});
       },
       "more than 2^64 bytes"},
      {"holes of the stream wrap around 2^64",
       [&](CraftedStream* s) {
         // Each item is within range by itself; only the running total over the stream overflows.
         s->Item("\\vm\\a.vmx", kHalf, {Hole(kHalf)});
         s->Item("\\vm\\b.vmx", kHalf, {Hole(kHalf)});
       },
       "more than 2^64 bytes"},
      {"disk info and container disagree",
       [&](CraftedStream* s) {
         s->DiskInfo("vm", "d.img", 8192, 4096);
         s->Disk("\\vm\\d.img", 1 << 30, 4096);
       },
       "its disk info says 8192"},
      {"third level that is no extent",
       [&](CraftedStream* s) {
         s->Disk("\\vm\\d.img", 8192, 4096);
         // Below a disk's container only extent items are allowed, so an ordinary file name at
         // that level is an error even though the disk itself is valid.
         s->File("\\vm\\d.img\\notes", "x");
       },
       "is not an extent item"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      CraftedStream s(Path("crafted.stream"));
      s.File("\\vm", "");
      // The case's items go between the VM's own item and the end of the stream, so the fault
      // under test is the only irregular part.
      c.build(&s);
      s.Close();
    }
    RunResult verify = Verify("crafted.stream");
    EXPECT_EQ(verify.exitCode, 1);
    EXPECT_NE(verify.err.find(c.expected), std::string::npos) << verify.err;
    EXPECT_EQ(Restore("crafted.stream", "refused").exitCode, 1);
  }
}

}  // namespace
}  // namespace hosttest
