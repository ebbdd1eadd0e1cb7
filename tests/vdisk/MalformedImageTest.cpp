// Images whose metadata lies or that use what the reader does not support:
// Open (and ProbeImage) must fail with a message naming the problem, never
// crash or read outside the files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "DiskTestHelpers.h"
#include "interfaces/CArchiveVirtualDiskFile.h"
#include "platform/vdisk/DiskImage.h"
#include "support/TestSupport.h"

namespace {

using vdisktest::kMiB;

// Offsets in a hosted sparse header.
constexpr uint64_t kCompression = 77, kCapacity = 12, kGrainSize = 20, kDescriptorOffset = 28, kDescriptorSize = 36,
                   kTableEntries = 44, kGdOffset = 56;

// One broken image and the complaint it must cause. The name becomes the suffix of the gtest name,
// so it has to be unique and made of letters and digits.
struct MalformedCase {
  const char* name;
  // Builds the image in `dir` and returns the path to open.
  std::function<std::string(const std::string& dir)> build;
  // Searched for as a substring, in the error of Open and, when the probe fails too, in the error
  // of ProbeImage.
  const char* expected;  // part of the error text
};

// gtest finds this overload by argument type and prints the case name instead of the raw bytes of
// the struct.
void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

// A valid 16 MiB sparse disk with 64 KiB of data at 1 MiB, for the cases to damage afterwards. The
// options are pasted directly behind the subformat, so they would have to begin with a comma.
std::string Sparse(const std::string& dir, const std::string& options = "") {
  vdisktest::Sh("cd " + dir + " && qemu-img create -q -f vmdk -o subformat=monolithicSparse" + options +
                " disk.vmdk 16M && qemu-io -f vmdk -c 'write -P 0xab 1M 64k' disk.vmdk");
  return dir + "/disk.vmdk";
}

// Writes a text descriptor of a base disk, which is what parentCID=ffffffff says. The extent lines
// bring their own newlines, and so does the extra text, which lands before createType.
std::string Descriptor(const std::string& dir, const std::string& extentLines, const std::string& more = "") {
  testsupport::WriteFile(dir + "/disk.vmdk", "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n" +
                                                 more + "createType=\"monolithicFlat\"\n" + extentLines);
  return dir + "/disk.vmdk";
}

// Creates an extent file that is all hole. The name is simply appended to the folder, so it may
// climb out with "..", as some cases need.
std::string Flat(const std::string& dir, const std::string& name, uint64_t size) {
  vdisktest::MakeSparseFile(dir + "/" + name, size);
  return dir + "/" + name;
}

// Sector of the grain table that holds grain 16 (disk offset 1 MiB).
uint64_t FirstGrainTableSector(const std::string& image) {
  // Two steps: the header holds the sector of the grain directory, and the first 32-bit entry
  // there holds the sector of grain table 0. Sectors become byte offsets by multiplying by 512.
  return vdisktest::Read32(image, vdisktest::Read64(image, kGdOffset) * 512);
}

class MalformedImageTest : public ::testing::TestWithParam<MalformedCase> {
 protected:
  // gtest builds a new fixture for every parameter, so a case does not share this object with
  // another one.
  testsupport::TestMachine machine_;
};

// Builds the image, then probes and opens the same path. Both results are judged together, because
// a probe may accept an image that only fails once its blocks are mapped.
TEST_P(MalformedImageTest, IsRefusedWithAClearError) {
  // A subfolder, so that a case can put a file next to it, outside the disk's folder but still
  // below the machine's root.
  const std::string dir = machine_.root() + "/vm";
  ASSERT_TRUE(vdisktest::Sh("mkdir -p " + dir));
  const std::string path = GetParam().build(dir);

  vdisk::ImageInfo info;
  std::string error;
  // The result is kept and not asserted here, since what is right depends on the error that Open
  // gives.
  const bool probed = vdisk::ProbeImage("", path, &info, &error);

  CArchiveVirtualDiskFile disk(static_cast<ProductType_t>(0));
  CZuError e = disk.Open(path, static_cast<DiskType_t>(0));
  // Fatal, because the checks below read the error text.
  ASSERT_TRUE(e.IsError());
  RecordProperty("error", e.Text());
  EXPECT_NE(std::string::npos, e.Text().find(GetParam().expected)) << e.Text();
  EXPECT_NE(std::string::npos, e.Text().find(path)) << "the message names the disk: " << e.Text();
  // A failed Open must not leave a partly built extent count behind.
  EXPECT_EQ(0u, disk.GetAllocatedExtentCount());
  // Metadata that is only read while mapping may pass the probe; the rest may not.
  if (probed) {
    // A passed probe is accepted only if Open failed while mapping; for any other error the probe
    // should have failed as well.
    EXPECT_NE(std::string::npos, e.Text().find("cannot map")) << e.Text();
  } else {
    EXPECT_NE(std::string::npos, error.find(GetParam().expected)) << error;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedImageTest,
    ::testing::Values(
        MalformedCase{"TruncatedSparseHeader",
                      [](const std::string& d) {
                        std::string p = Sparse(d);
                        // 300 bytes keep the start of the header but not all of its 512 bytes.
                        EXPECT_EQ(0, truncate(p.c_str(), 300));
                        return p;
                      },
                      "shorter than its 512-byte header"},
        MalformedCase{"GrainDirectoryPastEnd",
                      [](const std::string& d) {
                        std::string p = Sparse(d);
                        // The value is a sector number, 2147483647 in decimal as the expected text
                        // has it, which is close to 1 TiB into a file of a few hundred KiB at
                        // most.
                        vdisktest::Patch64(p, kGdOffset, 0x7fffffff);
                        return p;
                      },
                      "grain directory at sector 2147483647"},
        MalformedCase{"GrainTablePastEnd",
                      [](const std::string& d) {
                        std::string p = Sparse(d);
                        // Overwrites entry 0 of the directory, so the header and the directory
                        // stay valid and the error has to name grain table 0.
                        vdisktest::Patch32(p, vdisktest::Read64(p, kGdOffset) * 512, 0x7ffffff0);
                        return p;
                      },
                      "grain table 0 at offset"},
        MalformedCase{"GrainPastEnd",
                      [](const std::string& d) {
                        std::string p = Sparse(d);
                        // Table entries take 4 bytes, so grain 16 sits at byte 64 of the table.
                        // The sector written is almost 8 GiB into the file. Directory and table
                        // stay intact, and only the grain itself is out of reach.
                        vdisktest::Patch32(p, FirstGrainTableSector(p) * 512 + 16 * 4, 0x00fffff0);
                        return p;
                      },
                      "grain 16 at offset"},
        MalformedCase{"CompressedGrainsWithoutMarkers",
                      [](const std::string& d) {
                        std::string p = Sparse(d);
                        // Turns compression on in an image that was created without it, so the
                        // flags that announce grain markers are not set.
                        vdisktest::Patch32(p, kCompression, 1);
                        return p;
                      },
                      "compressed grains without grain markers"},
        MalformedCase{"UnknownCompression",
                      [](const std::string& d) {
                        std::string p = Sparse(d);
                        vdisktest::Patch32(p, kCompression, 7);
                        return p;
                      },
                      "compression algorithm 7"},
        MalformedCase{"StreamFooterMissing",
                      [](const std::string& d) {
                        vdisktest::Sh("cd " + d + " && qemu-img create -q -f vmdk -o subformat=streamOptimized disk.vmdk 16M");
                        // An all-ones directory offset means that the valid one is in a footer at
                        // the end of the file, and this image has none there.
                        vdisktest::Patch64(d + "/disk.vmdk", kGdOffset, UINT64_MAX);
                        return d + "/disk.vmdk";
                      },
                      "no valid footer"},
        MalformedCase{"CapacityOverflow",
                      [](const std::string& d) {
                        std::string p = Sparse(d);
                        // This is 2^56 - 1 sectors, or 2^65 - 512 bytes, which does not fit into
                        // 64 bits. The check has to come before the multiplication.
                        vdisktest::Patch64(p, kCapacity, UINT64_MAX / 256);
                        return p;
                      },
                      "capacity"},
        MalformedCase{"GrainSizeNotAPowerOfTwo",
                      [](const std::string& d) {
                        std::string p = Sparse(d);
                        // 100 lies between the powers 64 and 128.
                        vdisktest::Patch64(p, kGrainSize, 100);
                        return p;
                      },
                      "grain size"},
        MalformedCase{"TooManyGrainTableEntries",
                      [](const std::string& d) {
                        std::string p = Sparse(d);
                        // 2^30 entries of 4 bytes would make a single table 4 GiB, so the count
                        // must be refused before memory is reserved for it.
                        vdisktest::Patch32(p, kTableEntries, 1u << 30);
                        return p;
                      },
                      "entries per grain table"},
        MalformedCase{"NoPrimaryGrainDirectory",
                      [](const std::string& d) {
                        std::string p = Sparse(d);
                        // Sector 0 is the header itself, so an offset of 0 can only mean that
                        // there is no directory.
                        vdisktest::Patch64(p, kGdOffset, 0);
                        return p;
                      },
                      "no primary grain directory"},
        MalformedCase{"EmbeddedDescriptorPastEnd",
                      [](const std::string& d) {
                        std::string p = Sparse(d);
                        vdisktest::Patch64(p, kDescriptorOffset, 1);
                        // 2^55 - 1 sectors from sector 1 end at sector 2^55, which is byte 2^64
                        // and wraps to 0. An end computed without an overflow check would look as
                        // if it were inside the file.
                        vdisktest::Patch64(p, kDescriptorSize, UINT64_MAX / 512);
                        return p;
                      },
                      "embedded descriptor"},
        MalformedCase{"DeltaDiskWithoutParentName",
                      [](const std::string& d) {
                        Flat(d, "f.bin", kMiB);
                        std::string p = Descriptor(d, "RW 2048 FLAT \"f.bin\" 0\n");
                        // A parentCID other than ffffffff makes this a delta disk, which cannot be
                        // read without the name of its parent. The extent file exists, so that it
                        // is not the cause of the error.
                        testsupport::WriteFile(p, "version=1\nparentCID=1234abcd\ncreateType=\"monolithicFlat\"\n"
                                                  "RW 2048 FLAT \"f.bin\" 0\n");
                        return p;
                      },
                      "without a parentFileNameHint"},
        MalformedCase{"ParentNamedByABaseDisk",
                      [](const std::string& d) {
                        Flat(d, "f.bin", kMiB);
                        // The reverse of the case above: a parent is named while parentCID still
                        // says that there is none.
                        return Descriptor(d, "RW 2048 FLAT \"f.bin\" 0\n", "parentFileNameHint=\"other.vmdk\"\n");
                      },
                      "the parent link is broken"},
        MalformedCase{"MissingExtentFile",
                      [](const std::string& d) { return Descriptor(d, "RW 2048 FLAT \"missing-flat.vmdk\" 0\n"); },
                      "missing-flat.vmdk"},
        MalformedCase{"ExtentOutsideTheFolder",
                      [](const std::string& d) {
                        // The file exists and has the full 2048 sectors, so its place is the only
                        // reason to refuse it.
                        Flat(d, "../outside.bin", kMiB);
                        return Descriptor(d, "RW 2048 FLAT \"../outside.bin\" 0\n");
                      },
                      "leaves the descriptor's folder"},
        MalformedCase{"ExtentThroughAParentComponent",
                      [](const std::string& d) {
                        vdisktest::Sh("mkdir -p " + d + "/sub");
                        Flat(d, "f.bin", kMiB);
                        // The path leads back into the folder, but the ".." component alone is
                        // enough for a refusal. The subfolder is created so that the path would
                        // really open.
                        return Descriptor(d, "RW 2048 FLAT \"sub/../f.bin\" 0\n");
                      },
                      "leaves the descriptor's folder"},
        MalformedCase{"AbsoluteExtentPath",
                      [](const std::string& d) {
                        std::string f = Flat(d, "f.bin", kMiB);
                        // The file lies inside the disk's folder, yet the absolute form of its
                        // path is refused.
                        return Descriptor(d, "RW 2048 FLAT \"" + f + "\" 0\n");
                      },
                      "is absolute"},
        MalformedCase{"ExtentFileTooShort",
                      [](const std::string& d) {
                        // The line asks for 2048 sectors, 1048576 bytes, and the file has 524288.
                        Flat(d, "f.bin", kMiB / 2);
                        return Descriptor(d, "RW 2048 FLAT \"f.bin\" 0\n");
                      },
                      "the extent needs 1048576 bytes"},
        MalformedCase{"ExtentOffsetPastTheFile",
                      [](const std::string& d) {
                        Flat(d, "f.bin", kMiB);
                        // The offset counts sectors. The extent covers bytes 512 to 1049088 and
                        // the file ends at 1048576, so a check of the size without the offset
                        // would pass.
                        return Descriptor(d, "RW 2048 FLAT \"f.bin\" 1\n");
                      },
                      "from offset 512"},
        MalformedCase{"SectorCountOverflow",
                      [](const std::string& d) {
                        Flat(d, "f.bin", kMiB);
                        // 2^55 sectors are exactly 2^64 bytes, which would wrap to an extent of
                        // size 0.
                        return Descriptor(d, "RW 36028797018963968 FLAT \"f.bin\" 0\n");
                      },
                      "bad extent size"},
        MalformedCase{"DiskSizeOverflow",
                      [](const std::string& d) {
                        // One sector less than in the case above: 2^64 - 512 bytes still fit into
                        // 64 bits, so the line itself parses and the limit on the disk size has to
                        // catch it. ZERO extents need no file.
                        return Descriptor(d, "RW 36028797018963967 ZERO\nRW 36028797018963967 ZERO\n");
                      },
                      "beyond 2^62 bytes"},
        MalformedCase{"RawDeviceMapExtent",
                      [](const std::string& d) {
                        Flat(d, "f.bin", kMiB);
                        // The file is there, so the error can only be about the extent type.
                        return Descriptor(d, "RW 2048 VMFSRDM \"f.bin\"\n");
                      },
                      "extent type [VMFSRDM] is not supported"},
        MalformedCase{"SparseExtentThatIsNoSparseFile",
                      [](const std::string& d) {
                        // The file is all hole and reads as zeros, so it has no magic number at
                        // its start.
                        Flat(d, "f.bin", kMiB);
                        return Descriptor(d, "RW 2048 VMFSSPARSE \"f.bin\"\n");
                      },
                      "has no sparse extent magic"},
        MalformedCase{"NoAccessExtent",
                      [](const std::string& d) {
                        Flat(d, "f.bin", kMiB);
                        // The same line with RW would be valid; the access word alone makes the
                        // difference.
                        return Descriptor(d, "NOACCESS 2048 FLAT \"f.bin\" 0\n");
                      },
                      "no access"},
        MalformedCase{"UnterminatedFileName",
                      [](const std::string& d) { return Descriptor(d, "RW 2048 FLAT \"f.bin 0\n"); },
                      "unterminated"},
        MalformedCase{"NoExtents", [](const std::string& d) { return Descriptor(d, ""); }, "lists no extents"},
        MalformedCase{"UnknownCreateType",
                      [](const std::string& d) {
                        // The extent line is valid by itself, so the refusal comes from the disk
                        // type.
                        testsupport::WriteFile(d + "/disk.vmdk", "createType=\"fullDevice\"\nRW 2048 ZERO\n");
                        return d + "/disk.vmdk";
                      },
                      "disk type [fullDevice] is not supported"},
        MalformedCase{"BinaryGarbage",
                      [](const std::string& d) {
                        // The explicit length is needed because the text starts with a NUL, where
                        // a plain C string would already end. No createType is found, hence the
                        // empty brackets in the message.
                        testsupport::WriteFile(d + "/disk.vmdk", std::string("\0\1\2 junk RW 2048 ZERO\n", 21));
                        return d + "/disk.vmdk";
                      },
                      "disk type [] is not supported"},
        MalformedCase{"HugeDescriptor",
                      [](const std::string& d) {
                        vdisktest::MakeSparseFile(d + "/disk.vmdk", 3 * kMiB);
                        // Four letters at the start keep the file from having a sparse magic; the
                        // rest of the 3 MiB stays a hole and takes no space.
                        vdisktest::Fill(d + "/disk.vmdk", 0, 4, 'R');
                        return d + "/disk.vmdk";
                      },
                      "neither a sparse extent nor a descriptor"},
        MalformedCase{"CowdSparse",
                      [](const std::string& d) {
                        // 4 + 508 bytes make one full sector, so the file is not refused for being
                        // too short.
                        testsupport::WriteFile(d + "/disk.vmdk", std::string("COWD") + std::string(508, '\0'));
                        return d + "/disk.vmdk";
                      },
                      "without its descriptor"},
        MalformedCase{"SplitSparseExtentSmallerThanItsLine",
                      [](const std::string& d) {
                        vdisktest::Sh("cd " + d + " && qemu-img create -q -f vmdk -o subformat=monolithicSparse s.vmdk 1M");
                        // The sparse file holds 1 MiB, but its line claims 4096 sectors, which are
                        // 2097152 bytes.
                        testsupport::WriteFile(d + "/disk.vmdk", "createType=\"twoGbMaxExtentSparse\"\nRW 4096 SPARSE \"s.vmdk\"\n");
                        return d + "/disk.vmdk";
                      },
                      "the descriptor gives it 2097152"},
        // Grain size 1, one entry per grain table and a 1 GiB file: a grain
        // directory of 2^28 entries that lies inside the file, beyond the bound.
        MalformedCase{"GrainDirectoryBeyondTheBound",
                      [](const std::string& d) {
                        const std::string p = d + "/disk.vmdk";
                        vdisktest::MakeSparseFile(p, 1024 * kMiB);
                        // The header is written by hand into an empty file: first the magic,
                        // stored as the bytes KDMV, then version 1.
                        vdisktest::Patch32(p, 0, 0x564d444b);
                        vdisktest::Patch32(p, 4, 1);
                        // One sector per grain and one grain per table make the capacity equal to
                        // the number of directory entries. 268435328 entries of 4 bytes, starting
                        // at byte 512, end exactly at 1 GiB, so a check against the file size
                        // passes and the bound on entries must refuse it.
                        vdisktest::Patch64(p, kCapacity, (1024 * kMiB - 512) / 4);
                        vdisktest::Patch64(p, kGrainSize, 1);
                        vdisktest::Patch32(p, kTableEntries, 1);
                        vdisktest::Patch64(p, kGdOffset, 1);
                        return p;
                      },
                      "exceeds what one image may hold (4194304 entries"},
        // Outside data and files that could block: the disk's folder is the
        // root when no VM mount path is given.
        MalformedCase{"RawImageLinkedOut",
                      [](const std::string& d) {
                        // The target exists on Linux, so the open itself would work; the refusal
                        // has to come from resolving the link.
                        EXPECT_EQ(0, symlink("/etc/passwd", (d + "/disk.raw").c_str()));
                        return d + "/disk.raw";
                      },
                      "resolves to [/etc/passwd], outside"},
        MalformedCase{"RawImageThatIsAFifo",
                      [](const std::string& d) {
                        // Opening a FIFO for reading waits until a writer appears. A reader that
                        // does not check the file type first would hang here instead of failing.
                        EXPECT_EQ(0, mkfifo((d + "/disk.raw").c_str(), 0644));
                        return d + "/disk.raw";
                      },
                      "is a FIFO, not a regular file"},
        MalformedCase{"FlatExtentLinkedOutOfTheFolder",
                      [](const std::string& d) {
                        Flat(d + "/..", "outside.bin", kMiB);
                        // The link target is relative to the folder of the link, so it is the file
                        // created one level up. The descriptor line has no ".." in it, and only
                        // resolving the link shows that the data lies outside.
                        EXPECT_EQ(0, symlink("../outside.bin", (d + "/flat.bin").c_str()));
                        return Descriptor(d, "RW 2048 FLAT \"flat.bin\" 0\n");
                      },
                      "flat.bin] resolves to"},
        MalformedCase{"MissingRawImage", [](const std::string& d) { return d + "/nothing.raw"; }, "cannot open"},
        MalformedCase{"FolderAsRawImage",
                      [](const std::string& d) {
                        // A folder can be opened read-only on Linux, so the file type has to be
                        // checked as well.
                        vdisktest::Sh("mkdir -p " + d + "/folder.raw");
                        return d + "/folder.raw";
                      },
                      "is a folder, not a regular file"}),
    [](const ::testing::TestParamInfo<MalformedCase>& info) { return std::string(info.param.name); });

// Read failures while the disk is read: an injected I/O error and files cut
// after the disk was opened. Each is an error naming the file and offset.
class ReadFailureTest : public ::testing::Test {
 protected:
  // Starts from a fresh context, hence at extent 1, and replaces the contents of the set with the
  // extents that came back before the pass ended. The end-of-disk error is returned like a real
  // failure, so callers tell them apart with IsErrorEOF.
  CZuError ReadUntilFailure(CArchiveVirtualDiskFile& disk, std::set<uint64_t>* read) {
    CArchiveVirtualDiskFile::Context_t ctx;
    CZuError end;
    *read = vdisktest::Numbers(vdisktest::ReadAll(disk, ctx, &end));
    return end;
  }
  testsupport::TestMachine machine_;
};

TEST_F(ReadFailureTest, InjectedFailureCutsTheDiskAtTheNamedExtent) {
  // The value pairs an image file name with an extent number: extent 3 of disk.raw will fail.
  machine_.Reload("<section name=\"VirtualDisk\"><value name=\"sFailReadAtExtent\">disk.raw:3</value></section>");
  const std::string image = machine_.root() + "/disk.raw", other = machine_.root() + "/other.raw";
  for (const std::string& p : {image, other}) {
    vdisktest::MakeSparseFile(p, 5 * kMiB);
    // Every extent gets data, because a pass may leave out holes and would then never try to read
    // extent 3.
    vdisktest::Fill(p, 0, 5 * kMiB, 0x11);
  }
  CArchiveVirtualDiskFile disk(static_cast<ProductType_t>(0));
  ASSERT_FALSE(disk.Open(image, static_cast<DiskType_t>(0)).IsError());
  std::set<uint64_t> read;
  CZuError e = ReadUntilFailure(disk, &read);
  // Extents before the failure are delivered, the failing one is not.
  EXPECT_EQ((std::set<uint64_t>{1, 2}), read);
  ASSERT_TRUE(e.IsError());
  // If this passed for the end of the disk, a caller would take two extents for the complete disk.
  EXPECT_FALSE(CArchiveVirtualDiskFile::IsErrorEOF(e));
  EXPECT_NE(std::string::npos, e.Text().find(image)) << e.Text();
  // Extent 3 starts at (3 - 1) * 1048576 = 2097152.
  EXPECT_NE(std::string::npos, e.Text().find("offset 2097152")) << e.Text();
  EXPECT_NE(std::string::npos, e.Text().find("Input/output error")) << e.Text();

  CAutoMemory<char> buffer;
  std::vector<bool> bits;
  CArchiveVirtualDiskFile::Context_t ctx;
  // Reading by number hits the same failure, while extent 4 still works: the failure belongs to
  // the extent and does not stick to the disk object.
  EXPECT_TRUE(disk.ReadBlock(buffer, 3, bits, ctx).IsError());
  EXPECT_FALSE(disk.ReadBlock(buffer, 4, bits, ctx).IsError());

  // Another disk is not affected.
  CArchiveVirtualDiskFile second(static_cast<ProductType_t>(0));
  ASSERT_FALSE(second.Open(other, static_cast<DiskType_t>(0)).IsError());
  // The second image has the same size and contents but another name, so all five extents arrive
  // and the pass ends normally.
  EXPECT_TRUE(CArchiveVirtualDiskFile::IsErrorEOF(ReadUntilFailure(second, &read)));
  EXPECT_EQ(5u, read.size());
}

TEST_F(ReadFailureTest, ARawImageCutAfterOpenFailsAtTheMissingExtent) {
  const std::string image = machine_.root() + "/disk.raw";
  vdisktest::MakeSparseFile(image, 4 * kMiB);
  vdisktest::Fill(image, 0, 4 * kMiB, 0x22);
  CArchiveVirtualDiskFile disk(static_cast<ProductType_t>(0));
  ASSERT_FALSE(disk.Open(image, static_cast<DiskType_t>(0)).IsError());
  // The cut at 1.5 MiB goes through the middle of extent 2. Half of it could still be read, but it
  // must fail and not come back short, since only the last extent of a disk may be short.
  ASSERT_EQ(0, truncate(image.c_str(), kMiB + kMiB / 2));
  std::set<uint64_t> read;
  CZuError e = ReadUntilFailure(disk, &read);
  EXPECT_EQ((std::set<uint64_t>{1}), read);
  ASSERT_TRUE(e.IsError());
  EXPECT_NE(std::string::npos, e.Text().find("truncated")) << e.Text();
  EXPECT_NE(std::string::npos, e.Text().find(image)) << e.Text();
}

TEST_F(ReadFailureTest, ACutFlatExtentFileIsNamedInTheError) {
  const std::string dir = machine_.root();
  // The whole disk is written so that all four extents hold data and the pass gets as far as the
  // cut.
  ASSERT_TRUE(vdisktest::Sh("cd " + dir +
                            " && qemu-img create -q -f vmdk -o subformat=monolithicFlat disk.vmdk 4M"
                            " && qemu-io -f vmdk -c 'write -P 1 0 4M' disk.vmdk"));
  CArchiveVirtualDiskFile disk(static_cast<ProductType_t>(0));
  ASSERT_FALSE(disk.Open(dir + "/disk.vmdk", static_cast<DiskType_t>(0)).IsError());
  // The descriptor stays whole and only the data file is cut, so the error has to name the data
  // file and not the path that was opened. The cut lies on an extent boundary: extents 1 and 2 are
  // complete and extent 3 starts at 2097152.
  ASSERT_EQ(0, truncate((dir + "/disk-flat.vmdk").c_str(), 2 * kMiB));
  std::set<uint64_t> read;
  CZuError e = ReadUntilFailure(disk, &read);
  EXPECT_EQ((std::set<uint64_t>{1, 2}), read);
  ASSERT_TRUE(e.IsError());
  EXPECT_NE(std::string::npos, e.Text().find(dir + "/disk-flat.vmdk")) << e.Text();
  EXPECT_NE(std::string::npos, e.Text().find("offset 2097152")) << e.Text();
}

TEST_F(ReadFailureTest, ACutSparseExtentFailsAtTheGrainBeyondTheEnd) {
  const std::string dir = machine_.root();
  ASSERT_TRUE(vdisktest::Sh("cd " + dir +
                            " && qemu-img create -q -f vmdk -o subformat=monolithicSparse disk.vmdk 4M"
                            " && qemu-io -f vmdk -c 'write -P 1 0 4M' disk.vmdk"));
  CArchiveVirtualDiskFile disk(static_cast<ProductType_t>(0));
  ASSERT_FALSE(disk.Open(dir + "/disk.vmdk", static_cast<DiskType_t>(0)).IsError());
  // The disk was written front to back, so its last grains are at the end of the file. Taking off
  // 1 MiB hits extent 4 and leaves the metadata and the first three extents readable.
  ASSERT_EQ(0, truncate((dir + "/disk.vmdk").c_str(), vdisktest::FileSize(dir + "/disk.vmdk") - kMiB));
  std::set<uint64_t> read;
  CZuError e = ReadUntilFailure(disk, &read);
  EXPECT_EQ((std::set<uint64_t>{1, 2, 3}), read);
  ASSERT_TRUE(e.IsError());
  EXPECT_NE(std::string::npos, e.Text().find(dir + "/disk.vmdk")) << e.Text();
  // No number is checked, because the position of a grain in the file depends on the layout that
  // qemu-img chose.
  EXPECT_NE(std::string::npos, e.Text().find("offset")) << e.Text();
}

}  // namespace
