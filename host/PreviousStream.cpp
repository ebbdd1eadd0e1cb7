/*
 * Collects the change ids of an earlier stream and weeds out those a new copy cannot build on.
 * ReadChangeIds decodes the whole stream and keeps the latest id per VM and disk.
 * DropUnusableChangeIds then checks each id against its recorded state and removes those that
 * fail, with a note that the disk gets a full copy.
 */
#include "host/PreviousStream.h"

#include "platform/stream/StreamDecoder.h"
#include "platform/vdisk/ChangeRecord.h"

namespace dmhost {

namespace {

class ChangeIdVisitor : public vsstream::ItemVisitor {
 public:
  explicit ChangeIdVisitor(ChangeIdMap* out) : out_(out) {}
  bool OnDiskReadCompleted(const vsstream::DiskReadCompleted& notice) override {
    // A later notice for the same disk (a later request) is the newer state.
    if (notice.changeId.empty()) {
      // A later completion without an id cancels the earlier id, which no longer describes the
      // disk's latest copy.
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
    // Ids gathered before the decoding failed are thrown away, so the caller gets the whole
    // stream's ids or none.
    changeIds->clear();
    return false;
  }
  return true;
}

std::string WhyChangeIdUnusable(const std::string& stateDir, uint64_t extentSize, const std::string& id) {
  // Tested first because the id becomes part of a file name below. An empty return value means
  // that the id is usable.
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
  // A record made with 65536-byte extents, for example, is refused for a copy that uses 1048576.
  if (record.header().extentSize != extentSize) {
    return "its change-id state was recorded with extents of " + std::to_string(record.header().extentSize) +
           " bytes, this copy uses " + std::to_string(extentSize) + " (give --extent-size " +
           std::to_string(record.header().extentSize) + ")";
  }
  return "";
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
    // erase returns the entry after the removed one, which keeps the loop's iterator valid.
    it = changeIds->erase(it);
  }
}

}  // namespace dmhost
