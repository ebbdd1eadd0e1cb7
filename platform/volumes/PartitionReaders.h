// The two table formats behind ReadPartitionTable, one file each (Mbr.cpp,
// Gpt.cpp), and the checks they share. Internal to platform/volumes.
#pragma once

#include <cstdint>
#include <string>

#include "platform/volumes/PartitionTable.h"

namespace volumes {
namespace detail {

constexpr uint32_t kMbrSectorSize = 512;
constexpr size_t kMbrEntriesOffset = 446;
constexpr uint8_t kProtectiveType = 0xEE;

inline bool HasBootSignature(const uint8_t* sector) { return sector[510] == 0x55 && sector[511] == 0xAA; }
// Whether one of the four MBR entries has the GPT protective type.
bool HasProtectiveEntry(const uint8_t* sector);
// Whether sector 0 is a file system's boot sector (NTFS, exFAT, FAT), which
// carries the same boot signature as an MBR but no partition table.
bool IsFileSystemBootSector(const uint8_t* sector);
// Why the four entries of a signed sector 0 cannot be a partition table
// ("" when they can): a boot flag other than 0x00 or 0x80.
std::string NotAnMbrReason(const uint8_t* sector);

// Fills `table` from the MBR in `sector0` and its extended chains.
[[nodiscard]] bool ReadMbr(ByteSource* disk, const uint8_t* sector0, PartitionTable* table, std::string* error);
// Whether a GPT header signature is at LBA 1 for 512- or 4096-byte sectors.
bool HasGptSignature(ByteSource* disk);
// Fills `table` from the primary GPT, or from the backup at the disk's last
// LBA when the primary is damaged.
[[nodiscard]] bool ReadGpt(ByteSource* disk, PartitionTable* table, std::string* error);

// A partition that overlaps another, or more than kMaxPartitions: false
// with the error text. `partitions` is sorted by index on return.
[[nodiscard]] bool CheckPartitionSet(const std::string& diskName, PartitionTable* table, std::string* error);

}  // namespace detail
}  // namespace volumes
