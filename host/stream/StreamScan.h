// Reads a whole stream and checks it for `dmhost list`, `verify` and the
// check before `restore`: every record's frame and checksum (the stream
// decoder), every item closed by a complete end-of-file marker, the end
// record present and saying the job succeeded, and every extent item of a
// disk inside that disk: "\<vm>\<disk>\Extent<N>" after the disk's
// container "\<vm>\<disk>", with N >= 1, its size at most the container's
// extent size, its bytes equal to its size, and (N-1) * extent size + size
// within the disk size.
//
// The first problem in stream order is kept with its byte offset. Nothing
// throws; a stream that cannot be opened is an error of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "host/stream/FileEntryScan.h"
#include "platform/stream/Records.h"

namespace vsstream {
class ItemVisitor;
}

namespace dmhost {

enum class ItemEnding { kComplete, kFailed, kCut };
const char* ItemEndingName(ItemEnding ending);

struct ItemSummary {
  std::string name;
  uint64_t offset = 0;  // of its header record
  uint64_t size = 0;
  uint64_t dataBytes = 0;
  uint64_t storedDataBytes = 0;  // what the stream stores of the data (less when compressed)
  uint64_t holeBytes = 0;
  bool compressedStream = false;  // the stream may hold compressed data records (version 2.x)
  ItemEnding ending = ItemEnding::kCut;
  bool container = false;   // a VM header or disk container (header flag p4): its size is no bytes of its own
  bool collection = false;  // a file-collection item: a folder disk's container or one of its nodes
  long long kind = 0;       // of a collection item: its p3 (0 container, 1 file, 2 folder, 3 link)
};

struct StreamScan {
  bool opened = false;
  std::string openError;    // when !opened
  bool readToEnd = false;   // the decoder read the whole stream without fault
  std::string decodeError;  // its fault otherwise, "offset N: ..."
  bool hasEnd = false;      // the end record was read
  vsstream::EndInfo end;
  vsstream::StartInfo start;
  // As every command counts them (StreamCounts.h): VMs by GUID, disks
  // image and folder disks, configuration files apart from the regular
  // files of folder disks.
  uint64_t vmCount = 0;
  uint64_t diskCount = 0;
  uint64_t extentCount = 0;
  uint64_t configFileCount = 0;
  uint64_t folderFileCount = 0;
  FileEntryCounts fileEntries;   // entries of the file backup engine
  std::string refusedEntry;      // the first entry name no restore may write, with why
  uint64_t collectionCount = 0;  // file-collection containers "\<vm>\<disk>"
  uint64_t nodeCount = 0;        // their nodes "\<vm>\<disk>\<node>"

  // Each disk's last information record (kind 3), by "<vm>\\<disk>": what
  // its copy was (full, or the changes since a base; its start extent).
  std::map<std::string, vsstream::DiskInfo> diskCopies;
  // The change id each disk's copy leads to, from its disk-completed
  // notice, by "<vm>\\<disk>".
  std::map<std::string, std::string> diskTargets;
  // Disks whose container item the stream holds, and those with an extent
  // the stream ended as failed or cut (-> the first such extent's name).
  std::set<std::string> diskContainers;
  std::map<std::string, std::string> incompleteDisks;

  bool problem = false;
  uint64_t problemOffset = 0;
  std::string problemText;  // "offset N: ..."

  bool Verified() const { return opened && !problem; }
};

class ScanVisitor;

// The checks of ScanStream as a visitor, for a read that also does
// something else with the records (a restore in one pass): it sees each
// record before anyone else, and *scan says whether a problem was found so
// far. `onItem` as for ScanStream; both outlive the checker.
class StreamChecker {
 public:
  StreamChecker(StreamScan* scan, const std::function<void(const ItemSummary&)>& onItem = {});
  ~StreamChecker();
  StreamChecker(const StreamChecker&) = delete;
  StreamChecker& operator=(const StreamChecker&) = delete;

  vsstream::ItemVisitor* visitor();
  // What the checks found so far.
  const StreamScan* scan() const { return scan_; }
  // After the read: whether the decoder read the stream to its end, its
  // error otherwise, and how far the reader got.
  void Finish(bool decoded, const std::string& decoderError, uint64_t offset);

 private:
  StreamScan* scan_;
  std::function<void(const ItemSummary&)> onItem_;
  std::unique_ptr<ScanVisitor> visitor_;
};

// `onItem` (may be empty) gets every item in stream order as it ends, and
// an item the stream broke off in at the end.
StreamScan ScanStream(const std::string& path, const std::function<void(const ItemSummary&)>& onItem = {});

}  // namespace dmhost
