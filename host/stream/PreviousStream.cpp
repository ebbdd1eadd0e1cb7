/*
 * Collects the change ids of an earlier stream and fits them to the disks of a new copy.
 * ReadChangeIds fills the map, FollowDiskChains moves ids to the names disks have now, and
 * DropUnusableChangeIds removes those whose record cannot serve as a base. All three work on the
 * same map; moving an id does not test its record, which is left to the dropping step. The last
 * two explain each change they make in a note.
 */
#include "host/stream/PreviousStream.h"

#include <strings.h>

#include "host/util/FileUtil.h"
#include "platform/stream/StreamDecoder.h"
#include "platform/vdisk/ChangeRecord.h"
#include "platform/vdisk/DiskImage.h"

namespace dmhost {

namespace {

// The change id recorded for disk `name` of `vm`, the name matched without case.
ChangeIdMap::iterator FindRecorded(ChangeIdMap* ids, const std::string& vm, const std::string& name) {
  // A plain walk, because the map orders its keys with case and a lookup by key would miss a name
  // that differs only in case.
  for (auto it = ids->begin(); it != ids->end(); ++it) {
    if (it->first.first == vm && strcasecmp(it->first.second.c_str(), name.c_str()) == 0) return it;
  }
  return ids->end();
}

bool HasDisk(const SnapshotVM& vm, const std::string& name) {
  for (const std::string& d : vm.diskFiles) {
    if (strcasecmp(d.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

// The names a .vmx could give the layer at `path`: its path below the VM's
// folder, and its file name.
std::vector<std::string> NamesOfLayer(const std::string& folder, const std::string& path) {
  // The prefix ends in a slash so that folder "/v/a" does not match "/v/ab/d.vmdk". For
  // "/v/a/sub/d.vmdk" the names are "sub/d.vmdk" and "d.vmdk"; a layer outside the folder has its
  // file name alone.
  const std::string prefix = folder + (!folder.empty() && folder.back() == '/' ? "" : "/");
  std::vector<std::string> names;
  if (path.compare(0, prefix.size(), prefix) == 0) names.push_back(path.substr(prefix.size()));
  names.push_back(BaseName(path));
  return names;
}

class ChangeIdVisitor : public vsstream::ItemVisitor {
 public:
  explicit ChangeIdVisitor(ChangeIdMap* out) : out_(out) {}
  bool OnDiskReadCompleted(const vsstream::DiskReadCompleted& notice) override {
    // A later notice for the same disk (a later request) is the newer state.
    if (notice.changeId.empty()) {
      // A notice without an id also cancels an earlier one, so an outdated id cannot be taken as
      // the disk's base.
      out_->erase(std::make_pair(notice.vm, notice.diskName));
    } else {
      (*out_)[std::make_pair(notice.vm, notice.diskName)] = notice.changeId;
    }
    return true;
  }

 private:
  ChangeIdMap* out_;
};

}  // namespace

bool ReadChangeIds(const std::string& path, ChangeIdMap* changeIds, std::string* error) {
  changeIds->clear();
  ChangeIdVisitor visitor(changeIds);
  std::string why;
  if (!vsstream::DecodeFile(path, &visitor, &why)) {
    *error = path + ": " + why;
    // The visitor has been filling the map during the decode, so ids read before the failure must
    // go too.
    changeIds->clear();
    return false;
  }
  return true;
}

std::string WhyChangeIdUnusable(const std::string& stateDir, uint64_t extentSize, const std::string& id) {
  // Tested before the id becomes part of a file path below.
  if (!vdisk::IsUsableChangeId(id)) return "the change id cannot name a record file";
  if (stateDir.empty()) return "no change-id state folder is set";
  std::string why;
  std::string file = stateDir + "/" + id + ".cbt";
  vdisk::ChangeRecordReader record;
  vdisk::ReadResult result = record.Open(file, &why);
  if (result == vdisk::ReadResult::kMissing) {
    return "its change-id state " + file +
           " is not in the state folder (was the earlier copy made with another --state-dir?)";
  }
  if (result == vdisk::ReadResult::kUnusable) return "its change-id state " + file + " cannot be used: " + why;
  if (record.header().extentSize != extentSize) {
    return "its change-id state was recorded with extents of " + std::to_string(record.header().extentSize) +
           " bytes, this copy uses " + std::to_string(extentSize) + " (give --extent-size " +
           std::to_string(record.header().extentSize) + ")";
  }
  return "";
}

void FollowDiskChains(const std::vector<SnapshotVM>& vms, ChangeIdMap* changeIds, std::vector<std::string>* notes) {
  for (const SnapshotVM& vm : vms) {
    for (const std::string& disk : vm.diskFiles) {
      // A disk's own id wins over one from its chain, so this disk is left as it is.
      if (FindRecorded(changeIds, vm.guid, disk) != changeIds->end()) continue;
      vdisk::ImageInfo info;
      std::string why;
      const std::string path = !disk.empty() && disk[0] == '/' ? disk : JoinPath(vm.folder, disk);
      // A disk that cannot be opened is the copy's to report.
      if (!vdisk::ProbeImage(vm.folder, path, &info, &why)) continue;
      bool found = false;
      // Layers are tried in chain order and the search ends at the first recorded one, which makes
      // it the nearest. Layer 0 is skipped, as the id sought belongs to a disk below.
      for (size_t layer = 1; layer < info.chain.size() && !found; ++layer) {
        for (const std::string& name : NamesOfLayer(vm.folder, info.chain[layer])) {
          auto it = FindRecorded(changeIds, vm.guid, name);
          if (it == changeIds->end()) continue;
          // Both strings are copied because the erase below makes the iterator invalid.
          const std::string id = it->second;
          const std::string recorded = it->first.second;
          // The old name goes unless the VM still lists it as a disk of its own, which would
          // otherwise lose its id. With "disk.vmdk" recorded under c and only "disk-000001.vmdk"
          // listed, the map ends with c under "disk-000001.vmdk" alone.
          if (!HasDisk(vm, recorded)) changeIds->erase(it);
          (*changeIds)[std::make_pair(vm.guid, disk)] = id;
          notes->push_back("disk \"" + disk + "\" of VM " + vm.guid + ": the changes since change id " + id + " of \"" +
                           recorded + "\", below it in its chain");
          found = true;
          break;
        }
      }
    }
  }
}

void DropUnusableChangeIds(const std::string& stateDir, uint64_t extentSize, ChangeIdMap* changeIds,
                           std::vector<std::string>* notes) {
  for (auto it = changeIds->begin(); it != changeIds->end();) {
    std::string why = WhyChangeIdUnusable(stateDir, extentSize, it->second);
    if (why.empty()) {
      ++it;
      continue;
    }
    notes->push_back("disk \"" + it->first.second + "\" of VM " + it->first.first +
                     ": a full copy, not the changes since change id " + it->second + ": " + why);
    // Erasing returns the next entry, so the loop advances here or by the increment above, but not
    // by both.
    it = changeIds->erase(it);
  }
}

}  // namespace dmhost
