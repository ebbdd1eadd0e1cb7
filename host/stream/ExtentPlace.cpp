/*
 * Turns an extent's number into a byte offset, refusing one that does not fit its disk, and keeps
 * the disk geometries that information records supply. The table joins VM and disk name with a
 * backslash as its key, so Find must be given the names as Add got them.
 */
#include "host/stream/ExtentPlace.h"

#include "interfaces/vsArchive.h"

namespace dmhost {

namespace {

std::string Key(const std::string& vm, const std::string& disk) { return vm + "\\" + disk; }

}  // namespace

bool PlaceExtent(const DiskGeometry& disk, uint64_t number, uint64_t size, uint64_t* offset, std::string* why) {
  if (disk.extentSize == 0) {
    *why = "has no place: its disk has an extent size of 0";
    return false;
  }
  if (size > disk.extentSize) {
    *why = "of " + std::to_string(size) + " bytes is larger than the disk's extent size " +
           std::to_string(disk.extentSize);
    return false;
  }
  // (number - 1) * extentSize + size <= disk size, without overflow.
  uint64_t index = number - 1;
  // With a disk of 10 bytes and extents of 4, extent 3 has index 2 and may hold 10 - 8 = 2 bytes.
  // Testing the index first keeps the product within the disk size, so the subtraction cannot
  // wrap; number 0, whose index wraps, is refused by the first test.
  bool inside = number >= 1 && index <= disk.size / disk.extentSize && size <= disk.size - index * disk.extentSize;
  if (!inside) {
    *why = "lies outside its disk of " + std::to_string(disk.size) + " bytes (extent size " +
           std::to_string(disk.extentSize) + ")";
    return false;
  }
  *offset = index * disk.extentSize;
  return true;
}

void DiskInfoTable::Add(const vsstream::DiskInfo& info) {
  if (info.kind != VS_DISKINFO_DISK) return;
  disks_[Key(info.vm, info.name)] = DiskGeometry{info.size, info.a};
}

const DiskGeometry* DiskInfoTable::Find(const std::string& vm, const std::string& disk) const {
  auto it = disks_.find(Key(vm, disk));
  return it == disks_.end() ? nullptr : &it->second;
}

}  // namespace dmhost
