// Partition tables made by sfdisk and sgdisk (and, for 4096-byte sectors and
// exact damage, written here from the GPT layout), read back; then the same
// disks damaged in the ways real disks and hostile images are.
#include <gtest/gtest.h>

#include <functional>

#include "TestSupport.h"
#include "VolumeImages.h"
#include "platform/volumes/OnDiskBytes.h"
#include "platform/volumes/Volumes.h"

namespace {

using volumetest::GetBytes;
using volumetest::PutBytes;
using volumetest::Shell;

constexpr uint64_t kSector = 512;
constexpr uint64_t kDiskSectors = 131072;  // 64 MiB
// Sector of the extended partition and of the first boot record in its chain. It must match the
// start=51200 line of MakeMbrDisk, because the damage cases compute their offsets from it.
constexpr uint64_t kExtStart = 51200;

const char kRootGuid[] = "6a1f3c2e-0b4d-4e8f-9a7b-112233445566";
const char kDataGuid[] = "0d9e8f7a-6b5c-4d3e-8f1a-aabbccddeeff";
const char kDiskGuid[] = "12345678-9abc-4def-8123-456789abcdef";

// Shifts the value out lowest byte first, so the result does not depend on the host's byte order:
// 2048 (0x800) becomes 00 08 00 00.
std::string Le32Bytes(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}
// Low half first, as little-endian order asks; the first cast drops the upper 32 bits, which the
// second call then supplies.
std::string Le64Bytes(uint64_t v) {
  return Le32Bytes(static_cast<uint32_t>(v)) + Le32Bytes(static_cast<uint32_t>(v >> 32));
}
// GetBytes returns fewer bytes at the end of a file and Le32 gets a bare pointer without a length,
// so four bytes must exist at the offset.
uint32_t Le32At(const std::string& path, uint64_t offset) {
  const std::string b = GetBytes(path, offset, 4);
  return volumes::Le32(reinterpret_cast<const uint8_t*>(b.data()));
}

// Two primaries, an extended partition with two logicals; an ext4 in the
// first primary and an ext2 in the first logical.
void MakeMbrDisk(const testsupport::TempDir& dir, const std::string& disk) {
  Shell("truncate -s 64M " + disk);
  // Starts and sizes are in sectors and leave no gap between primaries: 2048+32768 = 34816, and
  // 34816+16384 = 51200. The extended partition then runs to sector 131072, exactly the disk's
  // end. Each logical starts some way after the previous area, which leaves room for its boot
  // record. MbrPrimariesAndLogicals and the damage texts repeat these numbers.
  testsupport::WriteFile(dir / "mbr.sfdisk",
                         "label: dos\n"
                         "start=2048, size=32768, type=83\n"
                         "start=34816, size=16384, type=7\n"
                         "start=51200, size=79872, type=5\n"
                         "start=53248, size=16384, type=83\n"
                         "start=71680, size=16384, type=82\n");
  Shell("sfdisk --no-reread --no-tell-kernel " + disk + " < " + dir / "mbr.sfdisk");
  testsupport::MakeDirs(dir / "empty");
  // The UUID is fixed so that a test can compare it. The image sizes equal their partitions: 32768
  // sectors are 16 MiB and 16384 sectors are 8 MiB.
  volumetest::MakeExtImage(dir / "p1.img", "mkfs.ext4", "-L root -U 0a0b0c0d-1111-4222-8333-444455556666",
                           dir / "empty", 16);
  volumetest::MakeExtImage(dir / "p5.img", "mkfs.ext2", "-L logical", dir / "empty", 8);
  volumetest::PlaceImage(disk, dir / "p1.img", 2048 * kSector);
  volumetest::PlaceImage(disk, dir / "p5.img", 53248 * kSector);
}

// All GUIDs are given, not left to sgdisk, so the test can compare them. Partition 1 covers
// sectors 2048 to 34815; a start of 0 lets sgdisk choose the next free place for partition 2. Only
// partition 1 receives a file system. The non-ASCII letter in the second name exercises the
// conversion from the table's UTF-16.
void MakeGptDisk(const testsupport::TempDir& dir, const std::string& disk) {
  Shell("truncate -s 64M " + disk);
  Shell(std::string("sgdisk -o -U ") + kDiskGuid + " -n 1:2048:+16M -t 1:8300 -c 1:root -u 1:" + kRootGuid +
        " -n 2:0:+8M -t 2:0700 -c 2:'data ü' -u 2:" + kDataGuid + " " + disk);
  testsupport::MakeDirs(dir / "empty");
  volumetest::MakeExtImage(dir / "p1.img", "mkfs.ext4", "-L gptroot", dir / "empty", 16);
  volumetest::PlaceImage(disk, dir / "p1.img", 2048 * kSector);
}

// What one read of a disk gave. The error comes from opening the file or from FindVolumes,
// whichever failed; found stays empty if the file did not open.
struct Read {
  bool ok = false;
  std::string error;
  volumes::DiskVolumes found;
  // Joins the notices into one text, so a test can search all of them at once and print them when
  // it fails.
  std::string notices() const {
    std::string all;
    for (const std::string& n : found.notices) all += n + "\n";
    return all;
  }
};

// EXPECT_TRUE is used because the ASSERT macros return without a value and do not compile in a
// function that returns one. The null check therefore has to follow, and a disk that cannot be
// opened comes back with ok still false.
Read ReadDisk(const std::string& disk) {
  Read r;
  std::unique_ptr<volumes::FileByteSource> source = volumes::FileByteSource::Open(disk, &r.error);
  EXPECT_TRUE(source) << r.error;
  if (source) r.ok = volumes::FindVolumes(source.get(), &r.found, &r.error);
  return r;
}

TEST(PartitionTable, MbrPrimariesAndLogicalsAsSfdiskWroteThem) {
  testsupport::TempDir dir;
  MakeMbrDisk(dir, dir / "disk.img");
  const Read r = ReadDisk(dir / "disk.img");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(volumes::TableKind::kMbr, r.found.table.kind);
  struct Want {
    int index;
    uint64_t startSector, sectors;
    uint8_t type;
    volumes::FsKind fs;
    const char* label;
  };
  // Logical partitions are numbered from 5 whatever the number of primaries, and the extended
  // partition 3 is only a container, so the indexes go 1, 2, 5, 6.
  const Want want[] = {{1, 2048, 32768, 0x83, volumes::FsKind::kExt4, "root"},
                       {2, 34816, 16384, 0x07, volumes::FsKind::kUnknown, ""},
                       {5, 53248, 16384, 0x83, volumes::FsKind::kExt2, "logical"},
                       {6, 71680, 16384, 0x82, volumes::FsKind::kUnknown, ""}};
  // Fatal on purpose: the loop below indexes four volumes without checking again.
  ASSERT_EQ(4u, r.found.volumes.size());
  for (size_t i = 0; i < 4; ++i) {
    const volumes::Volume& v = r.found.volumes[i];
    SCOPED_TRACE("partition " + std::to_string(want[i].index));
    EXPECT_EQ(want[i].index, v.partition.index);
    EXPECT_EQ(want[i].startSector * kSector, v.partition.start);
    EXPECT_EQ(want[i].sectors * kSector, v.partition.length);
    EXPECT_EQ(want[i].type, v.partition.mbrType);
    EXPECT_EQ(want[i].fs, v.fileSystem.kind);
    EXPECT_EQ(want[i].label, v.fileSystem.label);
  }
  EXPECT_EQ("0a0b0c0d-1111-4222-8333-444455556666", r.found.volumes[0].fileSystem.uuid);
}

TEST(PartitionTable, GptAsSgdiskWroteIt) {
  testsupport::TempDir dir;
  MakeGptDisk(dir, dir / "disk.img");
  const Read r = ReadDisk(dir / "disk.img");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(volumes::TableKind::kGpt, r.found.table.kind);
  EXPECT_EQ(kDiskGuid, r.found.table.diskGuid);
  // An undamaged table must be read without any notice; the damage cases rely on notices meaning
  // that something was wrong.
  EXPECT_EQ("", r.notices());
  ASSERT_EQ(2u, r.found.volumes.size());
  const volumes::Partition& p1 = r.found.volumes[0].partition;
  EXPECT_EQ(1, p1.index);
  EXPECT_EQ(2048 * kSector, p1.start);
  EXPECT_EQ(16u << 20, p1.length);
  EXPECT_EQ("0fc63daf-8483-4772-8e79-3d69d8477de4", p1.gptType);  // Linux file system
  EXPECT_EQ(kRootGuid, p1.gptGuid);
  EXPECT_EQ("root", p1.name);
  EXPECT_EQ(volumes::FsKind::kExt4, r.found.volumes[0].fileSystem.kind);
  EXPECT_EQ("gptroot", r.found.volumes[0].fileSystem.label);
  const volumes::Partition& p2 = r.found.volumes[1].partition;
  EXPECT_EQ(2, p2.index);
  EXPECT_EQ("ebd0a0a2-b9e5-4433-87c0-68b6b72699c7", p2.gptType);  // basic data
  EXPECT_EQ(kDataGuid, p2.gptGuid);
  // The UTF-8 bytes of the letter that MakeGptDisk passed to sgdisk; on the disk the name is
  // UTF-16LE.
  EXPECT_EQ("data \xc3\xbc", p2.name);
}

// A disk that is one file system, without a table.
TEST(PartitionTable, WholeDiskFileSystemIsOneVolume) {
  testsupport::TempDir dir;
  testsupport::MakeDirs(dir / "empty");
  volumetest::MakeExtImage(dir / "disk.img", "mkfs.ext3", "-L whole", dir / "empty", 16);
  Read r = ReadDisk(dir / "disk.img");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(volumes::TableKind::kNone, r.found.table.kind);
  ASSERT_EQ(1u, r.found.volumes.size());
  // Index 0 marks the whole disk; partitions of a table count from 1. The length is therefore that
  // of the image file.
  EXPECT_EQ(0, r.found.volumes[0].partition.index);
  EXPECT_EQ(16u << 20, r.found.volumes[0].partition.length);
  EXPECT_EQ(volumes::FsKind::kExt3, r.found.volumes[0].fileSystem.kind);

  // An NTFS boot sector carries the MBR's boot signature; it is still a file
  // system, not a table.
  if (!volumetest::HaveTool("mkntfs")) GTEST_SKIP() << "mkntfs (ntfs-3g) is not installed";
  Shell("rm -f " + dir / "ntfs.img" + " && truncate -s 16M " + dir / "ntfs.img" + " && mkntfs -q -F -f -L Winvol " +
        dir / "ntfs.img");
  r = ReadDisk(dir / "ntfs.img");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(volumes::TableKind::kNone, r.found.table.kind);
  ASSERT_EQ(1u, r.found.volumes.size());
  EXPECT_EQ(volumes::FsKind::kNtfs, r.found.volumes[0].fileSystem.kind);
  EXPECT_EQ("Winvol", r.found.volumes[0].fileSystem.label);
  // The NTFS serial number is 64 bits, 16 digits in hex. mkntfs picks a new one each time, so only
  // the length can be compared.
  EXPECT_EQ(16u, r.found.volumes[0].fileSystem.uuid.size());
}

// A boot loader's sector 0 (a jump, code, the boot signature) with an empty
// table in front of a file system made on the whole disk: the file system
// is the disk's one volume, and the notices say how it was found.
TEST(PartitionTable, EmptyTableInFrontOfAWholeDiskFileSystem) {
  testsupport::TempDir dir;
  testsupport::MakeDirs(dir / "empty");
  // One sector begins with a jump as boot code does, the other with three zero bytes, so the
  // result may not depend on finding a jump.
  const std::string bootCode[] = {std::string("\xeb\x48\x90", 3) + "GRUB stage1", std::string(3, '\0')};
  for (const std::string& code : bootCode) {
    // The image is made anew in each pass, so nothing of the previous pass's boot code remains. An
    // ext file system keeps its first 1024 bytes free for a boot loader, which is why writing into
    // sector 0 leaves it intact.
    volumetest::MakeExtImage(dir / "disk.img", "mkfs.ext4", "-L whole", dir / "empty", 16);
    volumetest::PutBytes(dir / "disk.img", 0, code);
    volumetest::PutBytes(dir / "disk.img", 510, "\x55\xaa");
    const Read r = ReadDisk(dir / "disk.img");
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(1u, r.found.volumes.size()) << r.notices();
    EXPECT_EQ(0, r.found.volumes[0].partition.index);
    EXPECT_EQ(volumes::FsKind::kExt4, r.found.volumes[0].fileSystem.kind);
    EXPECT_EQ("whole", r.found.volumes[0].fileSystem.label);
    EXPECT_NE(std::string::npos, r.notices().find("holds no partition; looking for a file system at offset 0"))
        << r.notices();
  }
}

// Finding nothing is a success with an empty list, not an error.
TEST(PartitionTable, BlankDiskHasNoVolumes) {
  testsupport::TempDir dir;
  Shell("truncate -s 1M " + dir / "blank.img");
  const Read r = ReadDisk(dir / "blank.img");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.found.volumes.empty());
}

// A GPT written here from the layout (header at LBA 1, 128 entries of 128
// bytes at LBA 2, the backup mirrored at the end), for any sector size.
struct GptEntry {
  // Both ends belong to the partition: 256 to 4351 is 4096 sectors.
  uint64_t first, last;
};
// Writes both copies of the table with right checksums, so a test of bad entries gets past the
// checksum tests and reaches the check it is meant for. The file must already have its full size
// of sectors times sectorSize, and at most 128 entries fit.
void WriteGpt(const std::string& disk, uint64_t sectorSize, uint64_t sectors, const std::vector<GptEntry>& entries) {
  // 16384 bytes of entries take 32 sectors of 512 bytes, or 4 of 4096.
  const uint64_t arraySectors = 128 * 128 / sectorSize;
  std::string array(128 * 128, '\0');
  for (size_t i = 0; i < entries.size(); ++i) {
    std::string e(128, '\0');
    // The Linux type GUID in disk order: the first three fields are little-endian, so af 3d c6 0f
    // reads as 0fc63daf, while the last eight bytes stay in order.
    e.replace(0, 16, "\xaf\x3d\xc6\x0f\x83\x84\x72\x47\x8e\x79\x3d\x69\xd8\x47\x7d\xe4", 16);
    e.replace(16, 16, std::string(16, static_cast<char>(0x11 * (i + 1))));
    e.replace(32, 8, Le64Bytes(entries[i].first));
    e.replace(40, 8, Le64Bytes(entries[i].last));
    // The name "p1" in UTF-16LE. The literal is split because "\01" would be taken as one octal
    // escape, and the length is given because the text contains zero bytes.
    e.replace(56, 4,
              std::string("p\0"
                          "1\0",
                          4));
    array.replace(128 * i, 128, e);
  }
  // The checksum covers all 128 slots, the empty ones too, so it can be taken only after the last
  // entry is in place.
  const uint32_t arrayCrc = volumes::Crc32(reinterpret_cast<const uint8_t*>(array.data()), array.size());
  // Builds either copy. The two differ in their own LBA, the other copy's LBA and the place of
  // their entry array, so each needs its own checksum.
  auto header = [&](uint64_t my, uint64_t alternate, uint64_t entriesLba) {
    std::string h(92, '\0');
    h.replace(0, 8, "EFI PART");
    h.replace(8, 4, Le32Bytes(0x00010000));
    h.replace(12, 4, Le32Bytes(92));
    h.replace(24, 8, Le64Bytes(my));
    h.replace(32, 8, Le64Bytes(alternate));
    // First and last usable LBA. With 131072 sectors of 512 bytes they are 34 and 131038; the
    // backup array begins right after, at 131039.
    h.replace(40, 8, Le64Bytes(2 + arraySectors));
    h.replace(48, 8, Le64Bytes(sectors - 2 - arraySectors));
    h.replace(56, 16, std::string(16, '\x42'));
    h.replace(72, 8, Le64Bytes(entriesLba));
    h.replace(80, 4, Le32Bytes(128));
    h.replace(84, 4, Le32Bytes(128));
    h.replace(88, 4, Le32Bytes(arrayCrc));
    // Has to come last: the header checksum is defined over the header with its own field zero,
    // and bytes 16 to 19 are still zero while the argument is computed.
    h.replace(16, 4, Le32Bytes(volumes::Crc32(reinterpret_cast<const uint8_t*>(h.data()), h.size())));
    return h;
  };
  std::string mbr(512, '\0');
  mbr.replace(446 + 4, 1, "\xee");
  mbr.replace(446 + 8, 4, Le32Bytes(1));
  // The MBR field has 32 bits, so the size of a larger disk is capped at 0xFFFFFFFF.
  mbr.replace(446 + 12, 4, Le32Bytes(static_cast<uint32_t>(std::min<uint64_t>(sectors - 1, 0xFFFFFFFF))));
  mbr.replace(510, 2, "\x55\xaa");
  // For 131072 sectors: MBR at 0, header at 1, array at 2 to 33, then the backup array at 131039
  // to 131070 and the backup header in the last sector, 131071.
  PutBytes(disk, 0, mbr);
  PutBytes(disk, sectorSize, header(1, sectors - 1, 2));
  PutBytes(disk, 2 * sectorSize, array);
  PutBytes(disk, (sectors - 1 - arraySectors) * sectorSize, array);
  PutBytes(disk, (sectors - 1) * sectorSize, header(sectors - 1, 1, sectors - 1 - arraySectors));
}

TEST(PartitionTable, GptOfFourKiBSectors) {
  testsupport::TempDir dir;
  const std::string disk = dir / "4kn.img";
  Shell("truncate -s 64M " + disk);
  // 16384 sectors of 4096 bytes are the file's 64 MiB. The primary header then lies at byte 4096,
  // not 512, so it is found only by a reader that tries this sector size.
  WriteGpt(disk, 4096, 16384, {{256, 4351}, {4352, 8447}});
  const Read r = ReadDisk(disk);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(4096u, r.found.table.sectorSize);
  ASSERT_EQ(2u, r.found.volumes.size());
  EXPECT_EQ(256u * 4096, r.found.volumes[0].partition.start);
  EXPECT_EQ(4096u * 4096, r.found.volumes[1].partition.length);
  EXPECT_EQ("p1", r.found.volumes[0].partition.name);
}

// --- damage --------------------------------------------------------------

struct Damage {
  // Becomes part of the test's name, so it must be unique and, by GoogleTest's rules, made of
  // letters and digits.
  const char* name;
  // Chooses the disk to be damaged: MakeGptDisk's if true, MakeMbrDisk's if false.
  bool gpt;
  std::function<void(const std::string& disk)> apply;
  bool readable;       // FindVolumes succeeds
  size_t volumes;      // what it finds
  const char* expect;  // in the error, or in the notices when readable
};

// XOR with a mask that is not zero changes the byte whatever it held, so a checksum over it can no
// longer match.
void Flip(const std::string& disk, uint64_t offset) {
  std::string b = GetBytes(disk, offset, 1);
  b[0] = static_cast<char>(b[0] ^ 0x5a);
  PutBytes(disk, offset, b);
}

// Follows the second entry of the first boot record. Such links count from the start of the
// extended partition, not from the record that holds them: a link of 18432 means sector
// 51200+18432 = 69632.
uint64_t SecondEbr(const std::string& disk) { return kExtStart + Le32At(disk, kExtStart * kSector + 446 + 16 + 8); }

// A GPT has two copies, so damage to one leaves the disk readable with a notice, and only damage
// to both, or entries that are wrong in themselves, makes reading fail. An MBR has one copy. A bad
// boot flag there means that sector 0 is no table at all, which is a readable disk without
// volumes.
const Damage kDamages[] = {
    {"GptPrimaryHeaderChecksum", true, [](const std::string& d) { Flip(d, kSector + 40); }, true, 2,
     "primary header at LBA 1 is damaged (header checksum"},
    {"GptPrimaryEntryArray", true, [](const std::string& d) { Flip(d, 2 * kSector + 40); }, true, 2,
     "primary header at LBA 1 is damaged (partition entry array checksum"},
    {"GptPrimaryWiped", true, [](const std::string& d) { PutBytes(d, kSector, std::string(512, '\0')); }, true, 2,
     "partitions read from the backup header at LBA 131071"},
    {"GptBackupDamaged", true, [](const std::string& d) { Flip(d, (kDiskSectors - 1) * kSector + 30); }, true, 2,
     "the backup header at LBA 131071 is damaged"},
    {"GptProtectiveMbrWiped", true, [](const std::string& d) { PutBytes(d, 0, std::string(512, '\0')); }, true, 2,
     "no protective MBR"},
    {"GptBothHeadersDamaged", true,
     [](const std::string& d) {
       // Byte 40 lies inside the 92 bytes under the header checksum, in the primary and in the
       // backup alike, so no copy remains to fall back on.
       Flip(d, kSector + 40);
       Flip(d, (kDiskSectors - 1) * kSector + 40);
     },
     false, 0, "GPT: damaged: primary header at LBA 1 (512-byte sectors): header checksum"},
    {"GptDiskCut", true, [](const std::string& d) { Shell("truncate -s 40M " + d); }, false, 0,
     "do not fit the disk (81920 sectors)"},
    {"GptEntryPastDiskEnd", true,
     [](const std::string& d) {
       // 131072+5000 = 136072, the number in the expected text. WriteGpt replaces both copies, so
       // the backup offers no better entry.
       WriteGpt(d, 512, kDiskSectors, {{2048, 34815}, {34816, kDiskSectors + 5000}});
     },
     false, 0, "entry 2 (LBA 34816 to 136072) ends past the disk's end (131072 sectors)"},
    {"GptEntriesOverlap", true,
     [](const std::string& d) {
       // The second partition starts at 34816, before the first one ends at 40000.
       WriteGpt(d, 512, kDiskSectors, {{2048, 40000}, {34816, 50000}});
     },
     false, 0, "partitions 1 and 2 overlap"},
    {"GptHeaderClaimsHugeArray", true,
     [](const std::string& d) {
       // This table has one partition in place of MakeGptDisk's two, hence the expected count of
       // 1, which comes from the untouched backup.
       WriteGpt(d, 512, kDiskSectors, {{2048, 34815}});
       // At 128 bytes each, 0x40000000 entries would be 128 GiB; the reader has to reject the
       // header and not try to load such an array.
       PutBytes(d, kSector + 80, Le32Bytes(0x40000000));  // entry count; checksum now wrong too
     },
     true, 1, "primary header at LBA 1 is damaged"},
    {"ProtectiveMbrWithoutGpt", true,
     [](const std::string& d) {
       // Only the two headers are wiped. The protective MBR stays and still promises a GPT, so the
       // disk may not pass as one without a table.
       PutBytes(d, kSector, std::string(512, '\0'));
       PutBytes(d, (kDiskSectors - 1) * kSector, std::string(512, '\0'));
     },
     false, 0, "the protective MBR announces a GPT, but no GPT header is at LBA 1 or at the disk's last LBA"},
    {"MbrPrimaryPastDiskEnd", false, [](const std::string& d) { PutBytes(d, 446 + 16 + 12, Le32Bytes(200000)); }, false,
     0, "primary partition 2 (sectors 34816+200000) ends past the disk's end (131072 sectors)"},
    {"MbrPrimaryOverMbr", false, [](const std::string& d) { PutBytes(d, 446 + 8, Le32Bytes(0)); }, false, 0,
     "primary partition 1 starts at sector 0"},
    {"MbrPrimariesOverlap", false, [](const std::string& d) { PutBytes(d, 446 + 16 + 8, Le32Bytes(30000)); }, false, 0,
     "partitions 1 and 2 overlap"},
    {"MbrChainLoops", false,
     [](const std::string& d) {
       // The second boot record links back to the first.
       PutBytes(d, SecondEbr(d) * kSector + 446 + 16,
                std::string("\0\0\0\0\x05\0\0\0", 8) + Le32Bytes(0) + Le32Bytes(2048));
     },
     false, 0, "the extended partition chain loops back to the boot record at sector 51200"},
    {"MbrLogicalOutsideExtended", false,
     [](const std::string& d) { PutBytes(d, kExtStart * kSector + 446 + 12, Le32Bytes(100000)); }, false, 0,
     "logical partition 5 (sectors 53248+100000) ends past its extended partition (which ends at sector 131072)"},
    {"MbrBootRecordUnsigned", false,
     [](const std::string& d) { PutBytes(d, SecondEbr(d) * kSector + 510, std::string(2, '\0')); }, false, 0,
     "has no boot signature"},
    {"MbrDiskCutInsideExtended", false, [](const std::string& d) { Shell("truncate -s 30M " + d); }, false, 0,
     "primary partition 3 (sectors 51200+79872) ends past the disk's end (61440 sectors)"},
    {"MbrBadBootFlag", false, [](const std::string& d) { PutBytes(d, 446 + 16, "\x4f"); }, true, 0,
     "not a partition table (entry 2 has boot flag 0x4f)"},
};

// GoogleTest finds this overload by the argument's type and prints the name for a failed case;
// without it the struct would be shown as raw bytes.
void PrintTo(const Damage& d, std::ostream* out) { *out << d.name; }

class DamagedTable : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedTable, GivesAClearTextAndNoGuesses) {
  const Damage& c = GetParam();
  testsupport::TempDir dir;
  const std::string disk = dir / "disk.img";
  if (c.gpt) {
    MakeGptDisk(dir, disk);
  } else {
    MakeMbrDisk(dir, disk);
  }
  // Every case starts from a freshly made disk, so the damage of one cannot reach another.
  c.apply(disk);
  const Read r = ReadDisk(disk);
  EXPECT_EQ(c.readable, r.ok) << r.error;
  // Also checked when reading fails: every unreadable case expects 0, so FindVolumes may not leave
  // half a list behind.
  EXPECT_EQ(c.volumes, r.found.volumes.size());
  const std::string text = c.readable ? r.notices() : r.error;
  EXPECT_NE(std::string::npos, text.find(c.expect)) << text;
  if (!c.readable) {
    EXPECT_NE(std::string::npos, r.error.find(disk)) << "the error names the disk: " << r.error;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedTable, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

}  // namespace
