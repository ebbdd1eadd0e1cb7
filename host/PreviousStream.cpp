#include "host/PreviousStream.h"

#include "platform/stream/StreamDecoder.h"

namespace dmhost {

namespace {

class ChangeIdVisitor : public vsstream::ItemVisitor {
 public:
  explicit ChangeIdVisitor(ChangeIdMap* out) : out_(out) {}
  bool OnDiskReadCompleted(const vsstream::DiskReadCompleted& notice) override {
    // A later notice for the same disk (a later request) is the newer state.
    if (notice.changeId.empty()) {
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
    changeIds->clear();
    return false;
  }
  return true;
}

}  // namespace dmhost
