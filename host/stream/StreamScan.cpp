/*
 * Reads a stream once through the decoder's callbacks and gathers counts, disk records and the
 * first fault in one StreamScan. ScanStream opens the reader, lets the decoder drive the checker's
 * visitor, then calls Finish, which settles what only the end of the read can tell. The visitor's
 * callbacks return true even after a fault, so a bad item does not end the read and later items
 * still reach onItem. Extents are checked against containers and disk infos remembered from
 * earlier in the stream, so the order of records matters.
 */
#include "host/stream/StreamScan.h"

#include <unistd.h>

#include <map>
#include <memory>

#include "host/stream/ExtentPlace.h"
#include "host/stream/ItemName.h"
#include "host/stream/StreamCounts.h"
#include "platform/stream/StreamDecoder.h"

namespace dmhost {

const char* ItemEndingName(ItemEnding ending) {
  switch (ending) {
    case ItemEnding::kComplete:
      return "complete";
    case ItemEnding::kFailed:
      return "failed";
    case ItemEnding::kCut:
      return "cut";
  }
  // Reached only by a value outside the enum, which a cast can produce.
  return "cut";
}

namespace {

struct Container {
  uint64_t size = 0;
  uint64_t extentSize = 0;
};

}  // namespace

// Holds the state of one read: the item open now, and the containers and disk infos seen so far.
// It owns neither the scan nor the callback, so both must outlive it.
class ScanVisitor : public vsstream::ItemVisitor {
 public:
  ScanVisitor(StreamScan* scan, const std::function<void(const ItemSummary&)>& onItem) : scan_(scan), onItem_(onItem) {}

  bool OnStart(const vsstream::StartInfo& start) override {
    scan_->start = start;
    return true;
  }

  bool OnDiskInfo(const vsstream::DiskInfo& info) override {
    diskInfos_.Add(info);
    // Assignment lets a later record of the same disk replace the earlier one.
    if (info.kind == 3) scan_->diskCopies[info.vm + "\\" + info.name] = info;
    return true;
  }

  bool OnDiskReadCompleted(const vsstream::DiskReadCompleted& notice) override {
    scan_->diskTargets[notice.vm + "\\" + notice.diskName] = notice.changeId;
    return true;
  }

  bool OnItemBegin(const vsstream::Item& item) override {
    open_ = true;
    current_ = ItemSummary();
    current_.name = item.Name();
    current_.offset = item.streamOffset;
    current_.size = item.Size();
    current_.container = !item.fileCollection && item.header.p4;
    // Relies on OnStart having stored the start record before the first item.
    current_.compressedStream = scan_->start.versionMajor >= vsstream::kCompressedVersionMajor;
    // Cleared for each item and set again only for a well-named extent; extentDisk_ keeps its old
    // value in between and may be read only while this is true.
    isExtent_ = false;
    // Entries of the file engine leave here, before the name is split, so they touch none of the
    // VM and disk counts.
    if (item.fileEntry) return ScanFileEntry(item);
    if (item.fileCollection) {
      // Counted before the name is checked, while collectionCount and nodeCount below leave out an
      // item whose name has a fault.
      counter_.OnCollectionItem(item.Name(), item.fcHeader.p3);
      UpdateCounts();
      CollectionItemPath p = SplitCollectionItemName(item.Name());
      current_.container = p.valid && p.container;
      current_.collection = true;
      current_.kind = item.fcHeader.p3;
      std::string fault = CollectionItemNameFault(p);
      if (!fault.empty()) {
        Problem(item.streamOffset, "item \"" + item.Name() + "\" " + fault);
        return true;
      }
      ++(p.container ? scan_->collectionCount : scan_->nodeCount);
      return true;
    }
    counter_.OnItem(item.Name(), item.header.p4);
    UpdateCounts();
    ItemPath p = SplitItemName(item.Name());
    const vsstream::FileHeader& h = item.header;
    std::string fault = ItemNameFault(p);
    if (!fault.empty()) {
      Problem(item.streamOffset, "item \"" + item.Name() + "\" " + fault);
      return true;
    }
    if (p.levels == 2 && h.p4) {
      // Stored even with an extent size of 0: CheckExtent then finds the disk and returns before
      // dividing by it, instead of reporting a missing container.
      containers_[p.vm + "\\" + p.name] = Container{h.size, h.p8};
      scan_->diskContainers.insert(p.vm + "\\" + p.name);
      if (h.p8 == 0) Problem(item.streamOffset, "disk \"" + item.Name() + "\" has an extent size of 0");
      CheckDiskInfoSize(item, p);
    } else if (p.levels == 3) {
      uint64_t n = 0;
      if (ParseExtentName(p.extent, &n)) {
        isExtent_ = true;
        extentDisk_ = p.vm + "\\" + p.name;
        ++scan_->extentCount;
        CheckExtent(item, p, n);
      }
    }
    return true;
  }

  bool OnItemData(const vsstream::Item& item, uint64_t, const char*, size_t size) override {
    current_.dataBytes += size;
    current_.storedDataBytes = item.storedDataBytes;
    CheckFits(item);
    return true;
  }

  bool OnItemHole(const vsstream::Item& item, uint64_t, uint64_t size) override {
    current_.holeBytes += size;
    CheckFits(item);
    return true;
  }

  bool OnItemEnd(const vsstream::Item& item, const vsstream::EndOfItem& end) override {
    open_ = false;
    // An end that is not complete is a cut when the decoder had to supply it (implicit), and a
    // failure when the stream itself said so.
    current_.ending = end.complete ? ItemEnding::kComplete : end.implicit ? ItemEnding::kCut : ItemEnding::kFailed;
    // Only extents must hold exactly their header's size. A container's size describes the disk,
    // not bytes in the item, so the same test there would fault it. CheckFits has already looked
    // at the upper bound for every item with data or holes.
    if (!end.complete) {
      Problem(item.streamOffset,
              std::string("item \"") + item.Name() + "\" " +
                  (end.implicit ? "was cut: it has no end-of-file marker of its own" : "ended as failed"));
      // emplace leaves an existing entry alone, so the first bad extent of a disk stays the one
      // named.
      if (isExtent_) scan_->incompleteDisks.emplace(extentDisk_, item.Name());
    } else if (isExtent_ && current_.dataBytes + current_.holeBytes != current_.size) {
      Problem(item.streamOffset, "extent \"" + item.Name() + "\" holds " +
                                     std::to_string(current_.dataBytes + current_.holeBytes) +
                                     " bytes, its header says " + std::to_string(current_.size));
    }
    if (onItem_) onItem_(current_);
    return true;
  }

  bool OnEnd(const vsstream::EndInfo& end) override {
    scan_->hasEnd = true;
    scan_->end = end;
    endSeen_ = true;
    return true;
  }

  // An item still open when the stream broke off.
  // The scan's counts are the one counting's, kept current item by item.
  void UpdateCounts() {
    const StreamCounts c = counter_.counts();
    scan_->vmCount = c.vms;
    scan_->diskCount = c.disks;
    scan_->configFileCount = c.configFiles;
    scan_->folderFileCount = c.folderFiles;
  }

  // Gives the open item to onItem as cut, since OnItemEnd did not come for it. It records no
  // problem itself: Finish does that from the decoder's error. Clearing open_ makes a second call
  // do nothing.
  void FinishOpenItem() {
    if (!open_) return;
    current_.ending = ItemEnding::kCut;
    if (onItem_) onItem_(current_);
    open_ = false;
  }

  // The first call wins and later ones change nothing, so callers need not test for an earlier
  // problem. The offset is put in front of the text here; callers pass the text without it.
  void Problem(uint64_t offset, const std::string& text) {
    if (scan_->problem) return;
    scan_->problem = true;
    scan_->problemOffset = offset;
    scan_->problemText = "offset " + std::to_string(offset) + ": " + text;
  }

 private:
  bool ScanFileEntry(const vsstream::Item& item) {
    scan_->fileEntries.Add(item.entry);
    std::vector<std::string> components;
    std::string why;
    // Once one name is refused the others are no longer mapped, but their entries are still added
    // to the counts above.
    if (scan_->refusedEntry.empty() && !MapEntryName(item.Name(), &components, &why)) {
      scan_->refusedEntry = "offset " + std::to_string(item.streamOffset) + ": entry \"" + item.Name() + "\" " + why;
      Problem(item.streamOffset, "entry \"" + item.Name() + "\" " + why);
    }
    return true;
  }

  void CheckExtent(const vsstream::Item& item, const ItemPath& p, uint64_t n) {
    auto it = containers_.find(p.vm + "\\" + p.name);
    if (it == containers_.end()) {
      // The stream of a request for one extent has no container; the
      // disk's information record places the extent.
      const DiskGeometry* disk = diskInfos_.Find(p.vm, p.name);
      uint64_t offset = 0;
      std::string why;
      if (disk == nullptr) {
        Problem(item.streamOffset, "extent \"" + item.Name() + "\" comes before its disk's container item");
      } else if (!PlaceExtent(*disk, n, item.Size(), &offset, &why)) {
        Problem(item.streamOffset, "extent \"" + item.Name() + "\" " + why);
      }
      return;
    }
    const Container& c = it->second;
    uint64_t size = item.Size();
    if (c.extentSize == 0) return;  // already reported at the container
    if (size > c.extentSize) {
      Problem(item.streamOffset, "extent \"" + item.Name() + "\" of " + std::to_string(size) +
                                     " bytes is larger than the disk's extent size " + std::to_string(c.extentSize));
      return;
    }
    // (n - 1) * extentSize + size <= disk size, without overflow.
    uint64_t index = n - 1;
    // The order of the tests prevents overflow: the first bounds the product by the disk size, and
    // the subtraction then cannot wrap. With a disk of 10 MiB and extents of 4 MiB, n = 3 gives
    // index 2 <= 2, start 8 MiB, and at most 2 MiB of room; n = 4 gives index 3 > 2 and stops
    // before multiplying.
    bool inside =
        index <= c.size / c.extentSize && index * c.extentSize <= c.size && size <= c.size - index * c.extentSize;
    if (!inside) {
      Problem(item.streamOffset, "extent \"" + item.Name() + "\" lies outside its disk of " + std::to_string(c.size) +
                                     " bytes (extent size " + std::to_string(c.extentSize) + ")");
    }
  }

  // The disk info and the container item both give a disk's size; a
  // restore sizes the image by the container, the data mover by the info.
  void CheckDiskInfoSize(const vsstream::Item& item, const ItemPath& p) {
    const DiskGeometry* info = diskInfos_.Find(p.vm, p.name);
    // Without an earlier disk info there is nothing to compare, and that alone is no fault.
    if (info == nullptr || info->size == item.Size()) return;
    Problem(item.streamOffset, "disk \"" + item.Name() + "\" is " + std::to_string(item.Size()) +
                                   " bytes, its disk info says " + std::to_string(info->size));
  }

  void CheckFits(const vsstream::Item& item) {
    // Tested after each piece, so the excess is noticed as soon as it arrives. The flag lasts for
    // the whole scan, not one item, as Problem would drop a second report anyway.
    if (current_.dataBytes + current_.holeBytes > current_.size && !overReported_) {
      overReported_ = true;
      Problem(item.streamOffset,
              "item \"" + item.Name() + "\" holds more bytes than its header's size " + std::to_string(current_.size));
    }
  }

  StreamScan* scan_;
  const std::function<void(const ItemSummary&)>& onItem_;
  bool open_ = false;
  bool isExtent_ = false;
  std::string extentDisk_;  // "<vm>\\<disk>" of the extent item open now
  bool overReported_ = false;
  bool endSeen_ = false;
  ItemSummary current_;
  std::map<std::string, Container> containers_;
  StreamCounter counter_;
  DiskInfoTable diskInfos_;
};

// The visitor keeps a reference to its callback, so it gets the member onItem_, not the parameter,
// whose default is a temporary gone after the call. visitor_ is declared after onItem_ and is
// therefore destroyed first.
StreamChecker::StreamChecker(StreamScan* scan, const std::function<void(const ItemSummary&)>& onItem)
    : scan_(scan), onItem_(onItem), visitor_(new ScanVisitor(scan, onItem_)) {
  scan_->opened = true;
}

// Defined here, where ScanVisitor is complete; the header only declares it, and unique_ptr needs
// the whole type to delete it.
StreamChecker::~StreamChecker() = default;

vsstream::ItemVisitor* StreamChecker::visitor() { return visitor_.get(); }

// Call once, after the decoder has stopped. The open item is handed out first, so onItem has seen
// everything before the verdict. A decoder error is always kept in decodeError, but becomes the
// problem only if no check found one earlier.
void StreamChecker::Finish(bool decoded, const std::string& decoderError, uint64_t offset) {
  visitor_->FinishOpenItem();
  scan_->readToEnd = decoded;
  if (!decoded) {
    // The decoder's text already starts with "offset N: ".
    scan_->decodeError = decoderError;
    if (!scan_->problem) {
      scan_->problem = true;
      scan_->problemText = decoderError;
      scan_->problemOffset = offset;
    }
  } else if (!scan_->end.jobSucceeded) {
    visitor_->Problem(offset, "the stream was closed as failed: the job that wrote it did not complete");
  }
}

StreamScan ScanStream(const std::string& path, const std::function<void(const ItemSummary&)>& onItem) {
  StreamScan scan;
  std::string error;
  // "-" is standard input, read as it comes (a pipe is read once).
  std::unique_ptr<vsstream::RecordReader> reader =
      path == "-" ? std::unique_ptr<vsstream::RecordReader>(new vsstream::RecordReader(STDIN_FILENO))
                  : vsstream::RecordReader::Open(path, &error);
  // Returns before a checker exists, so opened stays false and Verified() cannot be true.
  if (!reader) {
    scan.openError = error;
    return scan;
  }
  StreamChecker checker(&scan, onItem);
  vsstream::ItemDecoder decoder(reader.get());
  bool ok = decoder.Run(checker.visitor());
  checker.Finish(ok, decoder.Error(), reader->Offset());
  return scan;
}

}  // namespace dmhost
