/*
 * Decides which kind of table a disk carries and has the matching reader fill it in.
 * ReadPartitionTable looks at sector 0, rules out disks without a table, picks the GPT or MBR
 * reader, and passes the result through CheckPartitionSet before a caller sees it. Having no table
 * counts as success with an empty list; a failed read or check clears the partitions but keeps the
 * notices.
 */
#include "platform/volumes/PartitionTable.h"

#include <algorithm>

#include "platform/volumes/OnDiskBytes.h"
#include "platform/volumes/PartitionReaders.h"

namespace volumes {

const char* TableKindName(TableKind kind) {
  switch (kind) {
    case TableKind::kMbr:
      return "mbr";
    case TableKind::kGpt:
      return "gpt";
    case TableKind::kNone:
      break;
  }
  return "none";
}

namespace detail {

bool CheckPartitionSet(const std::string& diskName, PartitionTable* table, std::string* error) {
  std::vector<Partition>& parts = table->partitions;
  if (parts.size() > kMaxPartitions) {
    *error = diskName + ": " + TableKindName(table->kind) + ": more than " + std::to_string(kMaxPartitions) +
             " partitions; the table is taken for damaged";
    return false;
  }
  std::vector<const Partition*> byStart;
  for (const Partition& p : parts) byStart.push_back(&p);
  // Sorted by start, comparing neighbours is enough: a partition that reaches past a later one's
  // start also reaches past the start of the one right after it.
  std::sort(byStart.begin(), byStart.end(), [](const Partition* a, const Partition* b) { return a->start < b->start; });
  for (size_t i = 1; i < byStart.size(); ++i) {
    const Partition& a = *byStart[i - 1];
    const Partition& b = *byStart[i];
    // Touching is allowed: 1048576+1048576 followed by a start of 2097152 passes, while a start of
    // 2097151 is an overlap.
    if (b.start < a.start + a.length) {
      *error = diskName + ": " + TableKindName(table->kind) + ": partitions " + std::to_string(a.index) + " and " +
               std::to_string(b.index) + " overlap (bytes " + std::to_string(a.start) + "+" + std::to_string(a.length) +
               " and " + std::to_string(b.start) + "+" + std::to_string(b.length) + ")";
      return false;
    }
  }
  // This moves the elements `byStart` points to, so it has to come after the overlap loop.
  std::sort(parts.begin(), parts.end(), [](const Partition& a, const Partition& b) { return a.index < b.index; });
  return true;
}

}  // namespace detail

bool ReadPartitionTable(ByteSource* disk, PartitionTable* table, std::string* error) {
  using namespace detail;
  *table = PartitionTable();
  const std::string name = disk->Name();
  if (disk->Size() < kMbrSectorSize) {
    table->notices.push_back(name + ": smaller than one sector; no partition table");
    return true;
  }
  uint8_t sector0[kMbrSectorSize];
  // Unlike a missing table, an unreadable sector 0 is an error, with the source's own text.
  if (!disk->Read(0, sector0, sizeof sector0, error)) return false;

  bool ok = false;
  // The order of these tests matters. A file system's boot sector carries the same signature as an
  // MBR, so it is ruled out before the four entries are interpreted, and a protective entry is
  // looked for before the sector is taken for a plain MBR.
  if (!HasBootSignature(sector0)) {
    // A GPT whose protective MBR was wiped is still a whole, checksummed
    // table: read it rather than lose every partition.
    if (!HasGptSignature(disk)) return true;
    table->notices.push_back(name + ": no protective MBR in sector 0; reading the GPT behind it");
    ok = ReadGpt(disk, table, error);
  } else if (IsFileSystemBootSector(sector0)) {
    return true;
  } else if (HasProtectiveEntry(sector0)) {
    ok = ReadGpt(disk, table, error);
  } else {
    const std::string reason = NotAnMbrReason(sector0);
    // Returns with kind kNone, so the caller can still look for a file system at offset 0.
    if (!reason.empty()) {
      table->notices.push_back(name + ": sector 0 carries a boot signature but is not a partition table (" + reason +
                               ")");
      return true;
    }
    if (HasGptSignature(disk)) {
      table->notices.push_back(name +
                               ": a GPT header follows an MBR without a protective entry; "
                               "the MBR is used and the GPT ignored");
    }
    ok = ReadMbr(disk, sector0, table, error);
  }
  if (ok) ok = CheckPartitionSet(name, table, error);
  // A reader may have added partitions before it failed; they are dropped so that no part of a
  // damaged table is used.
  if (!ok) table->partitions.clear();
  return ok;
}

}  // namespace volumes
