/*
 * Turns the pipeline's item, data and hole events into per-disk figures, progress updates and a
 * list of items that did not come whole. An item header opens an item and may pick the current
 * disk or file; the bytes that follow are added up, and the item's end checks them against the
 * size in the header. Image disks advance by the extent number in the header event, while
 * configuration files and folder nodes advance by data bytes. Items stay in the order first seen,
 * with a map from VM and disk name to their index.
 */
#include "host/job/CopyTracker.h"

#include <algorithm>

#include "host/stream/ItemName.h"

namespace dmhost {

// An extent size of 0 becomes 1 so that the rounding division in ExtentsSkipped can't divide by
// zero; `progress` may be null.
CopyTracker::CopyTracker(ProgressSink* progress, uint64_t extentSize)
    : progress_(progress), extentSize_(extentSize == 0 ? 1 : extentSize) {}

void CopyTracker::OnDiskInfo(const std::string& vm, const std::string& name, unsigned long long size) {
  auto key = std::make_pair(vm, name);
  if (infoSizes_.count(key)) return;  // disk headers are sent again after a Close
  infoSizes_[key] = size;
  totalBytes_ += size;
  if (progress_) progress_->SetTotal(totalBytes_);
}

void CopyTracker::OnItem(const std::string& name, unsigned long long size, bool container) {
  openItem_ = name;
  openSize_ = size;
  openBytes_ = 0;
  openSized_ = !container;
  counter_.OnItem(name, container);
  ItemPath p = SplitItemName(name);
  currentLevels_ = p.levels;
  inNode_ = false;
  if (p.levels == 1) {
    if (std::find(vmOrder_.begin(), vmOrder_.end(), p.vm) == vmOrder_.end()) vmOrder_.push_back(p.vm);
    lastVM_ = p.vm;
    return;
  }
  if (p.levels == 2) {
    // The header says which it is: a file that read short or is empty
    // (no data follows) is still a file, and counts as one.
    bool added = false;
    size_t index = FindOrAddItem(p.vm, p.name, size, &added);
    if (added) items_[index].isFile = !container;
    current_ = static_cast<long>(index);
    return;
  }
  // Deeper names count only when they parse as an extent of a disk whose header came before; the
  // others still get the size check in OnItemEnd.
  if (p.levels != 3) return;
  uint64_t n = 0;
  if (!ParseExtentName(p.extent, &n)) return;
  auto it = diskIndex_.find(std::make_pair(p.vm, p.name));
  if (it == diskIndex_.end()) return;
  DiskProgress& d = items_[it->second];
  d.extentsSent += 1;
  d.bytesSent += size;
  // Progress moves by how far the highest end shifts. With 64 KiB extents and a 100 KiB disk,
  // extent 2 arriving first adds min(100, 128) = 100 KiB; extent 1 after it adds nothing.
  uint64_t oldEnd = d.lastExtent == 0 ? 0 : std::min(d.size, d.lastExtent * extentSize_);
  if (n > d.lastExtent) d.lastExtent = n;
  uint64_t newEnd = std::min(d.size, d.lastExtent * extentSize_);
  if (newEnd > oldEnd) doneBytes_ += newEnd - oldEnd;
  if (progress_) progress_->Update(doneBytes_ + configBytes_);
}

size_t CopyTracker::FindOrAddItem(const std::string& vm, const std::string& disk, uint64_t size, bool* added) {
  auto key = std::make_pair(vm, disk);
  auto it = diskIndex_.find(key);
  *added = it == diskIndex_.end();
  if (!*added) return it->second;
  DiskProgress d;
  d.vm = vm;
  d.disk = disk;
  d.size = size;
  diskIndex_.emplace(key, items_.size());
  items_.push_back(d);
  return items_.size() - 1;
}

void CopyTracker::OnCollectionItem(const std::string& name, unsigned long long size, long long kind) {
  openItem_ = name;
  openSize_ = size;
  openBytes_ = 0;
  openSized_ = kind == 1;  // a regular file; a container, folder or link has no data of its size
  counter_.OnCollectionItem(name, kind);
  CollectionItemPath p = SplitCollectionItemName(name);
  currentLevels_ = 0;
  inNode_ = false;
  if (!p.valid) return;
  if (p.container) {
    // Nodes follow their container; in alternate-name mode they are filed
    // under the reported name, so they are tied to it by order, not name.
    bool added = false;
    size_t index = FindOrAddItem(p.vm, p.disk, size, &added);
    if (added) {
      items_[index].isCollection = true;
      totalBytes_ += size;
      if (progress_) progress_->SetTotal(totalBytes_);
    }
    current_ = static_cast<long>(index);
    return;
  }
  // A node with no folder disk as the current item is left out of the figures.
  if (current_ < 0 || !items_[static_cast<size_t>(current_)].isCollection) return;
  DiskProgress& d = items_[static_cast<size_t>(current_)];
  ++d.nodes;
  if (kind == 1) ++d.nodeFiles;
  inNode_ = true;
}

// Holes count towards the open item's size, or a sparse item would look short at its end.
void CopyTracker::OnHole(unsigned long long bytes) { openBytes_ += bytes; }

// A failed end is reported as such without the size comparison, so an item end gives at most one
// problem.
void CopyTracker::OnItemEnd(bool complete) {
  std::string problem;
  if (!complete) {
    problem = "\"" + openItem_ + "\" ended as failed";
  } else if (openSized_ && openBytes_ != openSize_) {
    problem = "\"" + openItem_ + "\" changed while it was read (its header says " + std::to_string(openSize_) +
              " bytes; " + std::to_string(openBytes_) + " were sent)";
  }
  openSized_ = false;
  if (problem.empty()) return;
  ++itemProblemCount_;
  if (itemProblems_.size() < kMaxItemProblems) itemProblems_.push_back(problem);
}

void CopyTracker::OnData(unsigned long long bytes) {
  openBytes_ += bytes;
  if (current_ < 0) return;
  DiskProgress& f = items_[static_cast<size_t>(current_)];
  if (inNode_ && f.isCollection) {
    f.bytesSent += bytes;
    // A file that grew while it was read may pass its disk's size.
    doneBytes_ += bytes;
  } else if (currentLevels_ == 2 && f.isFile) {
    f.bytesSent += bytes;
    configBytes_ += bytes;
  } else {
    // An image disk's bytes were counted from the extent's header in OnItem; adding them here
    // would count them twice.
    return;
  }
  if (progress_) progress_->Update(doneBytes_ + configBytes_);
}

// Steps back from the last second-level item over configuration files to the nearest disk. The
// pointer goes into items_, so it is good only until another item is added.
const DiskProgress* CopyTracker::CurrentDisk() const {
  for (long i = current_; i >= 0; --i) {
    const DiskProgress& d = items_[static_cast<size_t>(i)];
    if (!d.isFile) return &d;
  }
  return nullptr;
}

uint64_t CopyTracker::ExtentsSkipped() const {
  uint64_t skipped = 0;
  for (const DiskProgress& d : items_) {
    if (d.isFile || d.isCollection) continue;
    uint64_t all = (d.size + extentSize_ - 1) / extentSize_;
    if (all > d.extentsSent) skipped += all - d.extentsSent;
  }
  return skipped;
}

uint64_t CopyTracker::BytesRead() const {
  uint64_t b = 0;
  for (const DiskProgress& d : items_) b += d.bytesSent;
  return b;
}

void CopyTracker::Absorb(const CopyTracker& other) {
  for (const DiskProgress& d : other.items_) {
    bool added = false;
    DiskProgress& mine = items_[FindOrAddItem(d.vm, d.disk, d.size, &added)];
    // Takes over the flags and counts that FindOrAddItem doesn't fill. A disk known to both keeps
    // this tracker's figures.
    if (added) mine = d;
  }
  for (const std::string& vm : other.vmOrder_) {
    if (std::find(vmOrder_.begin(), vmOrder_.end(), vm) == vmOrder_.end()) vmOrder_.push_back(vm);
  }
  configBytes_ += other.configBytes_;
  counter_.Absorb(other.counter_);
  itemProblemCount_ += other.itemProblemCount_;
  for (const std::string& p : other.itemProblems_) {
    if (itemProblems_.size() < kMaxItemProblems) itemProblems_.push_back(p);
  }
}

}  // namespace dmhost
