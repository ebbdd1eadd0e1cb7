// Partitions of a disk, from an MBR (primary, extended and logical) or a GPT.
//
// Every field is checked against the disk's size before it is used, the
// extended chain is followed at most once per boot record and the number of
// partitions is bounded, so a damaged or hostile table costs a few reads and
// yields an error text, never a crash. A damaged table yields no partitions
// at all: guessing at the rest of a broken table would copy the wrong bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/volumes/ByteSource.h"

namespace volumes {

enum class TableKind { kNone, kMbr, kGpt };
const char* TableKindName(TableKind kind);  // "none", "mbr", "gpt"

// More partitions than this on one disk means the table is damaged.
constexpr size_t kMaxPartitions = 256;

struct Partition {
  // N of the volume's mount path "<disk>#p<N>": an MBR primary by its slot
  // (1-4), logicals from 5 in chain order, a GPT partition by its entry
  // number from 1; 0 is a whole disk that holds a file system and no table.
  int index = 0;
  uint64_t start = 0;   // bytes from the start of the disk
  uint64_t length = 0;  // bytes
  uint8_t mbrType = 0;  // the MBR type byte; 0 on GPT disks
  std::string gptType;  // GPT type GUID text, "" on MBR disks
  std::string gptGuid;  // GPT unique partition GUID text
  std::string name;     // GPT partition name in UTF-8
  uint64_t gptAttributes = 0;
};

struct PartitionTable {
  TableKind kind = TableKind::kNone;
  uint32_t sectorSize = 512;
  std::string diskGuid;               // GPT only
  std::vector<Partition> partitions;  // by index
  // What was tolerated and should be logged: a damaged primary GPT header
  // replaced by its backup, a stale GPT behind a plain MBR, and the like.
  std::vector<std::string> notices;
};

// Reads the partition table of `disk` (not owned).
// - true with the partitions of a sound table;
// - true with kind kNone and no partitions when the disk has no table (too
//   small, no boot signature, or sector 0 is a file system's boot sector):
//   FindVolumes then looks for a file system at offset 0;
// - false with `error` naming the disk, the structure and the field when a
//   table is there but damaged; `table` then holds no partitions (its
//   notices may say what was tried).
[[nodiscard]] bool ReadPartitionTable(ByteSource* disk, PartitionTable* table, std::string* error);

}  // namespace volumes
