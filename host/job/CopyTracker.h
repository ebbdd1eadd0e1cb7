// Watches what a job writes into the pipeline (as the endpoint's observer):
// drives the progress line, remembers how far each disk got so that an
// interrupted copy can say where to restart, and counts what the final
// report shows.
//
// The bytes to do are the sizes of the disk information records (disks and
// configuration files, each counted once); a disk is done up to the end of
// the highest extent written for it, so skipped (unchanged or unallocated)
// extents count as done once a later extent passes them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "host/stream/StreamCounts.h"
#include "host/util/ProgressLine.h"
#include "interfaces/CPipelayer.h"

namespace dmhost {

struct DiskProgress {
  std::string vm;
  std::string disk;
  uint64_t size = 0;        // the size its item header gives
  uint64_t lastExtent = 0;  // highest extent number written; 0 = none yet
  uint64_t extentsSent = 0;
  uint64_t bytesSent = 0;     // data and hole bytes of its extents
  bool isFile = false;        // a configuration file: its header is no disk container
  bool isCollection = false;  // a folder disk: its nodes follow, whole, no extents
  uint64_t nodes = 0;         // of a folder disk: its node items
  uint64_t nodeFiles = 0;     // of those, regular files
};

class CopyTracker : public PipelineObserver {
 public:
  CopyTracker(ProgressSink* progress, uint64_t extentSize);

  void OnDiskInfo(const std::string& vm, const std::string& name, unsigned long long size) override;
  void OnItem(const std::string& name, unsigned long long size, bool container) override;
  void OnCollectionItem(const std::string& name, unsigned long long size, long long kind) override;
  void OnData(unsigned long long bytes) override;
  void OnHole(unsigned long long bytes) override;
  void OnItemEnd(bool complete) override;

  // The disk whose container item came last (null before any disk).
  const DiskProgress* CurrentDisk() const;
  // VMs in the order their header items came first.
  const std::vector<std::string>& VMsSeen() const { return vmOrder_; }
  // The VM whose header item came last ("" before any): the file-collection
  // reader sends each VM's header again after the extent reader's.
  const std::string& LastVM() const { return lastVM_; }
  // Disks and configuration files in the order their items came.
  const std::vector<DiskProgress>& Items() const { return items_; }
  uint64_t extentSize() const { return extentSize_; }
  uint64_t configBytes() const { return configBytes_; }
  // Extents the image disks have that were not written (unchanged,
  // unallocated, before a start extent); folder disks have none.
  uint64_t ExtentsSkipped() const;
  // Disk and file bytes covered: extent item sizes plus configuration files
  // plus the data of folder disks' nodes.
  uint64_t BytesRead() const;
  // What the stream holds, counted as every command counts it.
  StreamCounts Counts() const { return counter_.counts(); }
  // Items the stream holds but not whole: each ended as failed, or holds
  // another number of bytes than its header said (a file that changed
  // while it was read). The first kMaxItemProblems are named
  // ("\"<item>\" ended as failed"); ItemProblemCount counts them all.
  const std::vector<std::string>& ItemProblems() const { return itemProblems_; }
  uint64_t ItemProblemCount() const { return itemProblemCount_; }
  static constexpr size_t kMaxItemProblems = 20;
  // Adds what `other` saw (another stream of the same copy) to the figures:
  // its disks and files, and the VMs this one has not seen.
  void Absorb(const CopyTracker& other);

 private:
  // The index of the item "<vm>\<disk>" in items_; a new entry of `size`
  // bytes (*added) when it is not there yet.
  size_t FindOrAddItem(const std::string& vm, const std::string& disk, uint64_t size, bool* added);

  ProgressSink* progress_;
  uint64_t extentSize_;
  std::map<std::pair<std::string, std::string>, uint64_t> infoSizes_;
  std::map<std::pair<std::string, std::string>, size_t> diskIndex_;
  std::vector<DiskProgress> items_;
  std::vector<std::string> vmOrder_;
  std::string lastVM_;
  bool inNode_ = false;    // the last item header was a folder disk's node
  long current_ = -1;      // last second-level item
  int currentLevels_ = 0;  // levels of the last item header
  uint64_t totalBytes_ = 0;
  uint64_t doneBytes_ = 0;
  uint64_t configBytes_ = 0;
  // The open item: its name, the size its header gave, the bytes sent in
  // it, and whether those bytes must add up to that size (not for
  // containers, folders and links).
  std::string openItem_;
  uint64_t openSize_ = 0;
  uint64_t openBytes_ = 0;
  bool openSized_ = false;
  StreamCounter counter_;
  std::vector<std::string> itemProblems_;
  uint64_t itemProblemCount_ = 0;
};

}  // namespace dmhost
