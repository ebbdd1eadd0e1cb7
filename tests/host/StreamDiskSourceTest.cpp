// A disk read through a stream's index, across a chain of incremental
// copies, against what `restore` of the same streams in turn writes; and
// the index's binding to its stream: an index that does not describe the
// stream beside it is rebuilt, never read, and a record damaged after the
// index was made fails only the bytes it holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HostFixture.h"
#include "platform/streamsource/StreamDiskSource.h"

namespace {

using hosttest::Change;
using hosttest::ChangeExtent;
using hosttest::DiskKind;
using hosttest::DiskLayout;
using hosttest::RunResult;
using hosttest::TestVM;
using streamsource::IndexedStream;
using streamsource::StreamDiskSource;
using streamsource::StreamLibrary;

const char kGuid[] = "564d0001-0002-0003-0004-000500060007";

DiskLayout Layout() {
  DiskLayout l;
  l.extentSize = 65536;
  l.extents = 24;
  l.data = {1, 2, 3, 5, 8, 9, 13};
  l.zeroed = {4};
  return l;
}

std::shared_ptr<IndexedStream> OpenStream(const std::string& path, std::string* note = nullptr) {
  std::string error, ignored;
  std::shared_ptr<IndexedStream> s = IndexedStream::Open(path, note ? note : &ignored, &error);
  EXPECT_TRUE(s) << error;
  return s;
}

uint64_t DiskIndex(const IndexedStream& s, const std::string& name) {
  for (uint64_t i = 0; i < s.Index().DiskCount(); ++i) {
    if (s.Index().Disk(i).name == name) return i;
  }
  ADD_FAILURE() << "no disk " << name << " in " << s.Path();
  return 0;
}

// The whole disk, read in pieces of an odd size so reads cross records,
// extents and the links of the chain.
std::string ReadAll(StreamDiskSource* disk, std::string* error) {
  std::string out(disk->Size(), '\0');
  const uint64_t step = 40000;
  for (uint64_t at = 0; at < disk->Size(); at += step) {
    const uint64_t n = std::min<uint64_t>(step, disk->Size() - at);
    if (!disk->Read(at, &out[at], n, error)) return "";
  }
  return out;
}

class StreamDiskSourceTest : public hosttest::HostFixture, public ::testing::WithParamInterface<const char*> {
 protected:
  // full -> incr1 -> incr2 of one VM with a raw and a sparse disk.
  TestVM MakeChain(const std::vector<std::string>& copyOptions) {
    std::vector<std::pair<DiskKind, DiskLayout>> disks = {{DiskKind::kRaw, Layout()}};
    if (hosttest::HaveQemu()) disks.push_back({DiskKind::kVmdkSparse, Layout()});
    TestVM vm = hosttest::MakeVM(Snapshot(), "vm1", kGuid, disks);
    auto copy = [&](const std::string& out, const std::string& since) {
      std::vector<std::string> extra = {"--extent-size", "65536"};
      extra.insert(extra.end(), copyOptions.begin(), copyOptions.end());
      if (!since.empty()) extra.insert(extra.end(), {"--since", Path(since)});
      RunResult r = Copy(out, extra);
      ASSERT_EQ(r.exitCode, 0) << r.err;
    };
    copy("full.stream", "");
    for (const auto& d : vm.disks) {
      ChangeExtent(d, 2, Change::kNewData, 11);
      ChangeExtent(d, 3, Change::kZeros, 0);
      ChangeExtent(d, 10, Change::kText, 12);
    }
    copy("incr1.stream", "full.stream");
    for (const auto& d : vm.disks) {
      ChangeExtent(d, 2, Change::kText, 13);
      ChangeExtent(d, 3, Change::kNewData, 14);
      ChangeExtent(d, 20, Change::kNewData, 15);
      if (d.kind == DiskKind::kRaw) ChangeExtent(d, 5, Change::kDiscard, 0);
    }
    copy("incr2.stream", "incr1.stream");
    return vm;
  }
};

TEST_P(StreamDiskSourceTest, ChainReadsAsTheRestoreOfItsStreamsInTurn) {
  TestVM vm = MakeChain(std::string(GetParam()).empty() ? std::vector<std::string>{}
                                                        : std::vector<std::string>{"--compress", GetParam()});
  if (HasFatalFailure()) return;
  for (const char* s : {"full.stream", "incr1.stream", "incr2.stream"}) {
    RunResult r = Restore(s, "restored");
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  std::shared_ptr<IndexedStream> newest = OpenStream(Path("incr2.stream"));
  ASSERT_TRUE(newest);
  StreamLibrary library;
  std::string error;
  ASSERT_TRUE(library.AddFolder(tmp_.path(), &error)) << error;
  for (const auto& d : vm.disks) {
    std::unique_ptr<StreamDiskSource> disk =
        StreamDiskSource::Open(newest, DiskIndex(*newest, d.name), &library, &error);
    ASSERT_TRUE(disk) << error;
    EXPECT_EQ(disk->Chain().size(), 3u);
    const std::string restored = testsupport::ReadFile(Path("restored") + "/" + kGuid + "/" + d.name + ".raw");
    ASSERT_EQ(disk->Size(), restored.size());
    EXPECT_TRUE(ReadAll(disk.get(), &error) == restored) << d.name << ": " << error;
  }

  // Without the full copy the chain misses a link: refused, naming the
  // change id it needs.
  StreamLibrary partial;
  partial.AddStream(Path("incr1.stream"));
  std::unique_ptr<StreamDiskSource> none =
      StreamDiskSource::Open(newest, DiskIndex(*newest, vm.disks[0].name), &partial, &error);
  EXPECT_FALSE(none);
  std::shared_ptr<IndexedStream> middle = OpenStream(Path("incr1.stream"));
  ASSERT_TRUE(middle);
  const std::string needed = middle->Index().Disk(DiskIndex(*middle, vm.disks[0].name)).baseChangeId;
  ASSERT_FALSE(needed.empty());
  EXPECT_NE(error.find("holds the changes since change id " + needed), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(Plain, StreamDiskSourceTest, ::testing::Values(""));
INSTANTIATE_TEST_SUITE_P(Compressed, StreamDiskSourceTest, ::testing::Values("zstd"));

class StreamIndexBindingTest : public hosttest::HostFixture {};

// Each index that does not describe the stream beside it is rebuilt, and the
// disk then reads as the restore gives it.
TEST_F(StreamIndexBindingTest, AnIndexOfAnotherStreamOrDamagedIsRebuiltNeverUsed) {
  TestVM vm = hosttest::MakeVM(Snapshot(), "vm1", kGuid, {{DiskKind::kRaw, Layout()}});
  ASSERT_EQ(Copy("a.stream", {"--extent-size", "65536"}).exitCode, 0);
  ChangeExtent(vm.disks[0], 7, Change::kNewData, 21);
  ASSERT_EQ(Copy("b.stream", {"--extent-size", "65536"}).exitCode, 0);
  ASSERT_EQ(Restore("b.stream", "restored").exitCode, 0);
  const std::string expected = testsupport::ReadFile(Path("restored") + "/" + kGuid + "/" + vm.disks[0].name + ".raw");
  ASSERT_TRUE(OpenStream(Path("a.stream")));
  ASSERT_TRUE(OpenStream(Path("b.stream")));
  const std::string goodIndex = testsupport::ReadFile(Path("b.stream.idx"));
  ASSERT_FALSE(goodIndex.empty());

  struct Case {
    const char* name;
    std::string index;  // what lies at b.stream.idx
    const char* because;
  } cases[] = {
      {"another stream's", testsupport::ReadFile(Path("a.stream.idx")), "made for another stream"},
      {"cut", goodIndex.substr(0, goodIndex.size() - 48), "checksum"},
      {"a changed byte", goodIndex.substr(0, 200) + char(goodIndex[200] ^ 1) + goodIndex.substr(201), "checksum"},
      {"empty", "", "too short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::WriteFile(Path("b.stream.idx"), c.index);
    std::string note;
    std::shared_ptr<IndexedStream> s = OpenStream(Path("b.stream"), &note);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->Rebuilt());
    EXPECT_NE(note.find(c.because), std::string::npos) << note;
    std::string error;
    std::unique_ptr<StreamDiskSource> disk =
        StreamDiskSource::Open(s, DiskIndex(*s, vm.disks[0].name), nullptr, &error);
    ASSERT_TRUE(disk) << error;
    EXPECT_TRUE(ReadAll(disk.get(), &error) == expected) << error;
    EXPECT_EQ(testsupport::ReadFile(Path("b.stream.idx")), goodIndex);
  }

  // A sound index is used as it is.
  std::shared_ptr<IndexedStream> again = OpenStream(Path("b.stream"));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->Rebuilt());

  // The stream replaced by another copy under the same name: rebuilt.
  ASSERT_EQ(std::rename(Path("a.stream").c_str(), Path("b.stream").c_str()), 0);
  std::string note;
  std::shared_ptr<IndexedStream> replaced = OpenStream(Path("b.stream"), &note);
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(replaced->Rebuilt());
  EXPECT_NE(note.find("made for another stream"), std::string::npos) << note;
}

// A record damaged after its index was made: the index still binds (the
// stream's size and end record are unchanged), the record's bytes fail
// naming its offset, every other byte of the disk reads.
TEST_F(StreamIndexBindingTest, ADamagedRecordFailsOnlyItsOwnBytes) {
  TestVM vm = hosttest::MakeVM(Snapshot(), "vm1", kGuid, {{DiskKind::kRaw, Layout()}});
  ASSERT_EQ(Copy("s.stream", {"--extent-size", "65536"}).exitCode, 0);
  ASSERT_EQ(Restore("s.stream", "restored").exitCode, 0);
  const std::string expected = testsupport::ReadFile(Path("restored") + "/" + kGuid + "/" + vm.disks[0].name + ".raw");
  std::shared_ptr<IndexedStream> s = OpenStream(Path("s.stream"));
  ASSERT_TRUE(s);
  const uint64_t di = DiskIndex(*s, vm.disks[0].name);
  const streamsource::DiskEntry d = s->Index().Disk(di);
  // Extent 3's data record.
  streamsource::PieceEntry hit;
  for (uint64_t i = d.firstSpan; i < d.firstSpan + d.spanCount; ++i) {
    if (s->Index().Span(i).offset == 2 * 65536) hit = s->Index().Span(i);
  }
  ASSERT_EQ(hit.kind, uint32_t(streamsource::kPieceData));
  std::string bytes = testsupport::ReadFile(Path("s.stream"));
  bytes[hit.recordOffset + 32 + 100] ^= 0x40;
  testsupport::WriteFile(Path("s.stream"), bytes);

  s = OpenStream(Path("s.stream"));
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->Rebuilt());
  std::string error;
  std::unique_ptr<StreamDiskSource> disk = StreamDiskSource::Open(s, di, nullptr, &error);
  ASSERT_TRUE(disk) << error;
  std::string got(4096, '\0');
  EXPECT_FALSE(disk->Read(2 * 65536 + 8192, &got[0], got.size(), &error));
  EXPECT_NE(error.find("offset " + std::to_string(hit.recordOffset) + ": checksum mismatch in data record"),
            std::string::npos)
      << error;
  for (uint64_t at : {uint64_t(0), uint64_t(65536), uint64_t(3 * 65536), uint64_t(12 * 65536)}) {
    ASSERT_TRUE(disk->Read(at, &got[0], got.size(), &error)) << error;
    EXPECT_TRUE(got == expected.substr(at, got.size())) << at;
  }
}

}  // namespace
