#include "host/restore/RestoreWriter.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <new>

#include "host/job/CopySummary.h"
#include "host/restore/CollectionRestore.h"
#include "host/restore/ImageWriteQueue.h"
#include "host/restore/OutputClaims.h"
#include "host/restore/OutputFolder.h"
#include "host/restore/RestoreLedger.h"
#include "host/restore/RestoreNames.h"
#include "host/restore/TempOutputs.h"
#include "host/stream/CheckFirstVisitor.h"
#include "host/stream/ExtentPlace.h"
#include "host/stream/ItemName.h"
#include "host/stream/StreamScan.h"
#include "host/util/FileUtil.h"
#include "host/util/PausePoint.h"
#include "host/util/StopSignals.h"
#include "interfaces/KyEvent.h"
#include "platform/stream/SparseFileWriter.h"
#include "platform/stream/StreamDecoder.h"

namespace dmhost {

namespace {

// Image data waiting for the writer thread: a few extents, so that reading
// the next ones overlaps writing these.
const size_t kQueuedImageBytes = 8 << 20;

std::string Quoted(const std::string& itemName) { return "\"" + itemName + "\""; }

// "<vm>\<disk>" as its two names.
std::pair<std::string, std::string> VmAndDisk(const std::string& key) {
  size_t cut = key.find('\\');
  return {key.substr(0, cut), key.substr(cut + 1)};
}

bool AllZero(const char* data, size_t size) {
  return size > 0 && data[0] == 0 && std::memcmp(data, data + 1, size - 1) == 0;
}

bool EndsWithVmx(const std::string& name) {
  return name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".vmx") == 0;
}

// One disk's raw image. A new image lives under a temporary name in its
// folder until Publish. It holds its descriptors only while its items are
// written (Open, Close): a restore of a thousand disks holds two at a time,
// not two per disk, and reopens an image by name, through its folder's
// descriptor with no link followed, for what comes later.
class DiskImage {
 public:
  DiskImage(const OutputFolder& out, const std::string& folder, ScopedFd dir, ScopedFd fd, const std::string& tempName,
            const std::string& name, const std::string& display, const DiskGeometry& geometry, bool standalone,
            bool wholeCopy)
      : out_(out),
        folder_(folder),
        dir_(std::move(dir)),
        fd_(std::move(fd)),
        tempName_(tempName),
        name_(name),
        display_(display),
        geometry_(geometry),
        standalone_(standalone),
        wholeCopy_(wholeCopy),
        writer_(new vsstream::SparseFileWriter(fd_.get())) {}

  // Its descriptors again, after Close; false with the reason.
  bool Open(std::string* error) {
    if (fd_.valid()) return true;
    if (!OpenFolder(error)) return false;
    bool missing = false;
    fd_ = OpenExistingFile(dir_.get(), fresh() ? tempName_ : name_, display_, &missing, error);
    if (!fd_.valid()) return false;
    writer_->Reopen(fd_.get());
    return true;
  }

  // Only once nothing of it waits to be written (ImageWriteQueue::Drain).
  void Close() {
    fd_.Reset();
    dir_.Reset();
  }

  const DiskGeometry& geometry() const { return geometry_; }
  const std::string& display() const { return display_; }
  bool fresh() const { return !tempName_.empty(); }
  // Placed by a disk information record into an image of an earlier
  // restore, whose size it keeps.
  bool standalone() const { return standalone_; }
  bool touched() const { return touched_; }
  // Opened for a copy of the whole disk (RestoreLedgers::ReplacesWhole).
  bool wholeCopy() const { return wholeCopy_; }
  uint64_t extentsWritten() const { return extents_; }
  // A new image that takes the place of an existing one when published.
  void ReplaceOnPublish() { replaces_ = true; }
  bool replaces() const { return replaces_; }

  void CountExtent() { ++extents_; }
  // An extent the stream ended as failed or cut: from `byte` on the image
  // may not hold what the disk did.
  void MarkIncomplete(uint64_t byte) {
    if (byte < incompleteFrom_) incompleteFrom_ = byte;
  }
  bool incomplete() const { return incompleteFrom_ != UINT64_MAX; }
  uint64_t incompleteFrom() const { return incompleteFrom_; }
  vsstream::SparseFileWriter& writer() {
    touched_ = true;
    return *writer_;
  }

  uint64_t FileSize() const {
    struct stat st;
    return fstat(fd_.get(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  }

  // Whether a new image can take its name: nothing there, or a regular
  // file it replaces.
  bool CanTakePlace(std::string* error) const {
    if (!fresh()) return true;
    EntryKind there = KindAt(dir_.get(), name_);
    if (there == EntryKind::kNone || (there == EntryKind::kFile && replaces_)) return true;
    *error = display_ + (there == EntryKind::kLink     ? ": is a symbolic link; a restore never replaces one"
                         : there == EntryKind::kFolder ? ": is a folder"
                         : there == EntryKind::kFile   ? ": appeared while the image was written"
                                                       : ": is not a regular file");
    return false;
  }

  // Whether a file of `size` bytes can be had here at all (the file
  // system's largest file, the process's file-size limit): the new, empty
  // image is set to that size and back, before anything is written.
  bool ProbeSize(uint64_t size, std::string* error) {
    if (!fresh() || FileSize() != 0) return true;
    return Truncate(size, error) && Truncate(0, error);
  }

  // Gives the image its full size; the writer never shortens it.
  bool Finish(std::string* error) {
    if (!writer_->Finish()) {
      *error = display_ + ": " + writer_->Error();
      return false;
    }
    if (!standalone_ && FileSize() != geometry_.size && !Truncate(geometry_.size, error)) return false;
    return true;
  }

  // A later container of the same disk (a later request): what came so far
  // gets the old size, then the new size holds. A disk that shrank drops
  // what lies past its new end now; growing waits for Finish so that new
  // space stays unallocated.
  bool Reshape(const DiskGeometry& geometry, std::string* error) {
    if (!Finish(error)) return false;
    geometry_ = geometry;
    standalone_ = false;
    writer_.reset(new vsstream::SparseFileWriter(fd_.get()));
    return ShrinkTo(geometry.size, error);
  }

  bool ShrinkTo(uint64_t size, std::string* error) { return FileSize() <= size || Truncate(size, error); }

  // Gives a new image its own name.
  bool Publish(std::string* error) {
    if (!fresh()) return true;
    if (!OpenFolder(error)) {
      Discard();
      return false;
    }
    if (!MoveIntoPlace(dir_.get(), tempName_, name_, replaces_, display_, error)) {
      Discard();
      return false;
    }
    tempName_.clear();
    return true;
  }

  // Removes a new image.
  void Discard() {
    if (!fresh()) return;
    fd_.Reset();
    std::string why;
    if (OpenFolder(&why)) unlinkat(dir_.get(), tempName_.c_str(), 0);
    tempName_.clear();
    dir_.Reset();
  }

 private:
  bool OpenFolder(std::string* error) {
    if (!dir_.valid()) dir_ = out_.OpenFolder(folder_, error);
    return dir_.valid();
  }

  bool Truncate(uint64_t size, std::string* error) {
    if (size > static_cast<uint64_t>(INT64_MAX) || ftruncate(fd_.get(), static_cast<off_t>(size)) != 0) {
      *error = display_ + ": cannot set the size to " + std::to_string(size) + ": " + ErrnoText(errno);
      return false;
    }
    return true;
  }

  const OutputFolder& out_;
  std::string folder_;  // relative to the restore folder
  ScopedFd dir_;
  ScopedFd fd_;
  std::string tempName_;
  std::string name_;
  std::string display_;
  DiskGeometry geometry_;
  bool standalone_;
  bool wholeCopy_;
  bool replaces_ = false;
  bool touched_ = false;
  uint64_t extents_ = 0;
  uint64_t incompleteFrom_ = UINT64_MAX;
  std::unique_ptr<vsstream::SparseFileWriter> writer_;
};

class RestoreVisitor : public vsstream::ItemVisitor {
 public:
  RestoreVisitor(const OutputFolder& out, const RestoreOptions& options, RestoreLedgers* ledgers, RestoreResult* result)
      : out_(out),
        options_(options),
        ledgers_(ledgers),
        result_(result),
        temps_(out, options.check != nullptr),
        collections_(out, &claims_, &temps_, result) {}

  ~RestoreVisitor() override { DropFile(); }

  bool OnDiskInfo(const vsstream::DiskInfo& info) override {
    diskInfos_.Add(info);
    if (Stopped()) return false;
    return !temps_.holds() || !ChangesInPlace(info) || GiveUp();
  }

  bool OnVolHeader(const vsstream::VolHeader&) override { return !Stopped(); }

  bool OnDiskReadCompleted(const vsstream::DiskReadCompleted& notice) override {
    ledgers_->NoteCompleted(notice.vm, notice.diskName, notice.changeId);
    return !Stopped();
  }

  bool OnItemBegin(const vsstream::Item& item) override {
    kind_ = kSkip;
    position_ = 0;
    if (Stopped()) return false;
    if (options_.progress) options_.progress->Update(item.streamOffset);
    if (item.fileEntry && temps_.holds()) return GiveUp();
    if (item.fileCollection) return BeginCollectionItem(item);
    ItemPath p = SplitItemName(item.Name());
    std::string fault = ItemNameFault(p);
    if (!fault.empty()) return Refuse(item, fault);
    uint64_t n = 0;
    if (p.levels == 3 && !ParseExtentName(p.extent, &n)) return Refuse(item, "is not an extent item (\"Extent<N>\")");
    if (vms_.insert(p.vm).second) ++result_->vms;
    std::string key = p.vm + "\\" + p.name;
    if (options_.oversized.count(item.streamOffset)) {
      if (p.levels == 2 && item.header.p4) leftOutDisks_.insert(key);
      return LeaveOut(item, "holds more bytes than its size " + std::to_string(item.Size()));
    }
    if (p.levels == 1) return BeginVM(item, p);
    if (p.levels == 2 && item.header.p4) return BeginDisk(item, p, key);
    if (p.levels == 2) return BeginFile(item, p);
    return BeginExtent(item, p, key, n);
  }

  bool OnItemData(const vsstream::Item& item, uint64_t, const char* data, size_t size) override {
    if (Stopped()) return false;
    uint64_t at = 0;
    if (!Advance(item, size, &at)) return true;
    if (kind_ == kCollection) {
      std::string why;
      if (!collections_.Data(at, data, size, &why)) return Fail(why);
    } else if (kind_ == kFile) {
      if (!WriteAllAt(fileFd_.get(), at, data, size)) return Fail(fileDisplay_ + ": write failed: " + ErrnoText(errno));
    } else if (AllZero(data, size)) {
      // Zeros cost nothing as a hole (unallocated in a new image, punched
      // in an old one), so a stream of compressed zeros cannot fill a disk.
      std::string why;
      if (!writes_.Hole(&disk_->writer(), &disk_->display(), extentStart_ + at, size, &why)) return Fail(why);
      result_->holeBytes += size;
      return true;
    } else {
      std::string why;
      if (!writes_.Data(&disk_->writer(), &disk_->display(), extentStart_ + at, data, size, &why)) return Fail(why);
    }
    result_->dataBytes += size;
    return true;
  }

  bool OnItemHole(const vsstream::Item& item, uint64_t, uint64_t size) override {
    if (Stopped()) return false;
    uint64_t at = 0;
    if (!Advance(item, size, &at)) return true;
    if (kind_ == kCollection) {
      collections_.Drop();
      kind_ = kSkip;
      return LeaveOut(item, "is a file-collection node that carries a hole");
    }
    if (kind_ == kFile) {
      // A configuration file hole: its bytes read as zeros once the file is
      // extended past them at the end.
      fileEnd_ = at + size;
    } else {
      std::string why;
      if (!writes_.Hole(&disk_->writer(), &disk_->display(), extentStart_ + at, size, &why)) return Fail(why);
    }
    result_->holeBytes += size;
    return true;
  }

  bool OnItemEnd(const vsstream::Item& item, const vsstream::EndOfItem& end) override {
    Kind kind = kind_;
    kind_ = kSkip;
    ++result_->itemsEnded;
    if (kind == kSkip) return true;
    if (!end.complete) {
      result_->incomplete.push_back("item " + Quoted(item.Name()) +
                                    (end.implicit ? " was cut off" : " ended as failed") +
                                    (kind == kFile         ? "; an earlier copy of the file is kept"
                                     : kind == kCollection ? "; an earlier copy of the node is kept"
                                                           : ""));
      if (kind == kExtent) disk_->MarkIncomplete(extentStart_ + position_);
      DropFile();
      collections_.Drop();
      return true;
    }
    if (kind == kFile) return CommitFile(item);
    if (kind == kCollection) {
      std::string why;
      return collections_.End(item, &why) || Fail(why);
    }
    ++result_->extents;
    disk_->CountExtent();
    if (!disk_->fresh() && !pausedInPlace_ && PauseWanted("restore-extent")) {
      // What the pause promises is on disk: the extent written in place.
      pausedInPlace_ = true;
      std::string why;
      if (!FlushWrites(&why)) return false;
      PausePoint("restore-extent");
    }
    return true;
  }

  std::string StopReason() const override { return why_; }

  // The restore ended early by its own doing: a stop, a name it cannot
  // write, a failed write. Damage in the stream is not such an end.
  bool Ended() const { return ended_; }

  // Whether the folder disks' folders are made equal to the stream when
  // they are kept: only for a stream read whole that checked out.
  void AllowPruning(bool prune) { pruneExtra_ = prune; }

  // Ends the restore from outside the decode (memory ran out).
  void EndWith(const std::string& why) { Fail(why); }

  // The one pass was given up: nothing of it may stay.
  bool GaveUp() const { return twoPasses_; }

  // Waits for the images' writes; a failure ends the restore like one
  // seen at once, with the reason in *error.
  bool FlushWrites(std::string* error) {
    if (writes_.Drain(error)) return true;
    Fail(*error);
    return false;
  }

  // Before anything is published in one pass: every image gets its size
  // and is synced, and each new one's place must still take it. False (the
  // restore ended, the reasons in *errors) when one cannot.
  bool PrepareImages(std::vector<std::string>* errors) {
    std::string why;
    if (!CloseActive(&why)) errors->push_back(why);
    for (auto& entry : disks_) {
      DiskImage& disk = *entry.second;
      why.clear();
      if (!disk.Open(&why) || !disk.Finish(&why) || !disk.CanTakePlace(&why)) {
        errors->push_back(why);
      }
      disk.Close();
    }
    if (errors->empty()) return true;
    Fail(errors->front());
    return false;
  }

  // Publishes the new images, files and nodes (`keep`) or removes them;
  // every image gets its size. Problems are added to *errors.
  //
  // An image that takes the place of an earlier restore's is marked as
  // being changed first; every image is synced before it is published, so
  // that the final record (RestoreLedgers::Save, after this) never names a
  // state the images do not hold on disk.
  // Configuration files take their names after the images they name.
  void FinishImages(bool keep, std::vector<std::string>* errors) {
    if (!keep) {
      DropFile();  // a file cut by the damage, still under its temporary name
      temps_.Discard();
    }
    std::map<std::string, std::string> unmarked;
    if (keep) {
      std::vector<std::pair<std::string, std::string>> replacing;
      for (auto& entry : disks_) {
        if (entry.second->fresh() && entry.second->replaces()) replacing.push_back(VmAndDisk(entry.first));
      }
      ledgers_->MarkChangingAll(replacing, &unmarked);
    }
    {
      std::string why;
      if (!CloseActive(&why)) errors->push_back(why);
      active_ = nullptr;
    }
    struct Sized {
      DiskImage* disk;
      bool ok;
      std::string vm;
      std::string diskName;
    };
    std::vector<Sized> sized;  // the images to publish, in order
    for (auto& entry : disks_) {
      DiskImage& disk = *entry.second;
      const std::pair<std::string, std::string> id = VmAndDisk(entry.first);
      std::string why;
      std::string written = CountOf(disk.extentsWritten(), "extent", "extents") + " of this stream written";
      auto refused = unmarked.find(entry.first);
      if (refused != unmarked.end()) {
        errors->push_back(refused->second);
        disk.Discard();
        result_->removedImages.push_back(disk.display() + " (a new image, " + written + ")");
        continue;
      }
      if (!keep && disk.fresh()) {
        disk.Discard();
        result_->removedImages.push_back(disk.display() + " (a new image, " + written + ")");
        continue;
      }
      const bool ok = disk.Open(&why) && disk.Finish(&why);
      disk.Close();
      if (!ok) errors->push_back(why);
      if (!keep && disk.touched()) {
        ledgers_->Record(id.first, id.second, false);
        result_->partlyUpdated.push_back(disk.display() + " (" + written + ")");
      }
      if (keep) sized.push_back({&disk, ok, id.first, id.second});
    }
    // One sync of the file system for every image's data, before any takes
    // its name; one more for the names, before the record says what the
    // images hold (a sync per image costs a thousand disks minutes).
    std::string why;
    const bool synced = sized.empty() || out_.SyncFileSystem(&why);
    if (!synced) errors->push_back(why);
    bool published = false;
    for (Sized& entry : sized) {
      DiskImage& disk = *entry.disk;
      const bool replacing = disk.fresh() && disk.replaces();
      if (!entry.ok || !synced) {
        entry.ok = false;
        disk.Discard();
      } else if (!disk.Publish(&why)) {  // a failed one removes itself
        entry.ok = false;
        errors->push_back(why);
      }
      disk.Close();
      if (entry.ok && replacing && !published) {
        published = true;
        PausePoint("restore-publish");
      }
    }
    if (!sized.empty() && !out_.SyncFileSystem(&why)) {
      errors->push_back(why);
      for (Sized& entry : sized) entry.ok = false;
    }
    for (Sized& entry : sized) {
      DiskImage& disk = *entry.disk;
      ledgers_->Record(entry.vm, entry.diskName, entry.ok && !disk.incomplete());
      if (!entry.ok) continue;
      result_->restoredImages.push_back(disk.display());
      if (disk.incomplete()) {
        result_->incompleteImages.push_back(disk.display() + ": incomplete from byte " +
                                            std::to_string(disk.incompleteFrom()) +
                                            " (an extent there ended as failed or cut in the stream)");
      }
    }
    disks_.clear();
    if (keep) temps_.Publish(&result_->leftOut);
    // Folders of folder disks get their modes and times once nothing is
    // renamed into them any more.
    collections_.Finish(keep, keep && pruneExtra_, options_.stop, errors);
    if (keep) PausePoint("restore-durable");
  }

 private:
  enum Kind { kSkip, kFile, kExtent, kCollection };

  bool BeginCollectionItem(const vsstream::Item& item) {
    CollectionItemPath p = SplitCollectionItemName(item.Name());
    std::string fault = CollectionItemNameFault(p);
    if (!fault.empty()) return Refuse(item, fault);
    if (vms_.insert(p.vm).second) ++result_->vms;
    if (options_.oversized.count(item.streamOffset)) {
      return LeaveOut(item, "holds more bytes than its size " + std::to_string(item.Size()));
    }
    std::string why;
    if (!collections_.Begin(item, p, &why)) return Fail(why);
    if (collections_.active()) kind_ = kCollection;
    return true;
  }

  bool BeginVM(const vsstream::Item& item, const ItemPath& p) {
    std::string why;
    if (!out_.OpenFolder(p.vm, &why).valid()) return LeaveOut(item, "is not restored: " + why);
    return true;
  }

  bool BeginDisk(const vsstream::Item& item, const ItemPath& p, const std::string& key) {
    DiskGeometry geometry{item.header.size, item.header.p8};
    std::string rel = RestoreOutputPath(p, true);
    if (!Claim(item.Name(), rel)) {
      leftOutDisks_.insert(key);
      return true;
    }
    std::string why;
    auto open = disks_.find(key);
    if (open != disks_.end())
      return (Activate(open->second.get(), &why) && open->second->Reshape(geometry, &why)) || Fail(why);
    leftOutDisks_.erase(key);
    if (!CloseActive(&why)) return false;
    ScopedFd dir = out_.OpenFolder(DirName(rel), &why);
    if (!dir.valid()) return LeaveOutDisk(item, key, why);
    std::string display = out_.Display(rel);
    bool missing = false;
    bool whole = ledgers_->ReplacesWhole(p.vm, p.name);
    EntryKind there = KindAt(dir.get(), BaseName(rel));
    bool replace = whole && there == EntryKind::kFile;
    // In one pass nothing is written in place: an image there is updated
    // only after the stream was checked whole.
    if (temps_.holds() && !replace && there != EntryKind::kNone) return GiveUp();
    ScopedFd fd = replace ? ScopedFd() : OpenExistingFile(dir.get(), BaseName(rel), display, &missing, &why);
    std::string temp;
    if (!fd.valid() && (missing || replace)) {
      temp = temps_.NextName();
      fd = CreateFresh(dir.get(), temp, display + " (its temporary file)", &why);
      if (!fd.valid()) return LeaveOutDisk(item, key, why);
    } else if (!fd.valid()) {
      return LeaveOutDisk(item, key, why);
    } else if (!ledgers_->MarkChanging(p.vm, p.name, &why)) {
      return LeaveOutDisk(item, key, why);
    }
    std::unique_ptr<DiskImage> image(new DiskImage(out_, DirName(rel), std::move(dir), std::move(fd), temp,
                                                   BaseName(rel), display, geometry, false, whole));
    if (replace) image->ReplaceOnPublish();
    if (!image->ProbeSize(geometry.size, &why)) {
      image->Discard();
      // In one pass nothing of a stream that cannot be restored whole is kept.
      return temps_.holds() ? Fail(why) : LeaveOutDisk(item, key, why);
    }
    if (!image->ShrinkTo(geometry.size, &why)) {
      image->Discard();
      return Fail(why);
    }
    active_ = image.get();
    disks_[key] = std::move(image);
    ++result_->disks;
    return true;
  }

  // The image whose items come now holds the descriptors; the one before
  // gives them up once its writes are done.
  bool Activate(DiskImage* disk, std::string* why) {
    if (active_ == disk) return true;
    if (!CloseActive(why)) return false;
    if (!disk->Open(why)) return false;
    active_ = disk;
    return true;
  }

  bool CloseActive(std::string* why) {
    if (active_ == nullptr) return true;
    if (!FlushWrites(why)) return false;
    active_->Close();
    active_ = nullptr;
    return true;
  }

  bool BeginFile(const vsstream::Item& item, const ItemPath& p) {
    if (EndsWithVmx(p.name)) result_->vmxNames.emplace(p.vm, p.name);
    std::string rel = RestoreOutputPath(p, false);
    if (!Claim(item.Name(), rel)) return true;
    std::string why;
    ScopedFd dir = out_.OpenFolder(DirName(rel), &why);
    if (!dir.valid()) return LeaveOut(item, "is not restored: " + why);
    std::string display = out_.Display(rel);
    switch (KindAt(dir.get(), BaseName(rel))) {
      case EntryKind::kLink:
        return LeaveOut(item, "is not restored: " + display + ": is a symbolic link; a restore never replaces one");
      case EntryKind::kFolder:
        return LeaveOut(item, "is not restored: " + display + ": is a folder");
      case EntryKind::kOther:
        return LeaveOut(item, "is not restored: " + display + ": is not a regular file");
      case EntryKind::kNone:
      case EntryKind::kFile:
        break;
    }
    std::string temp = temps_.NextName();
    ScopedFd fd = CreateFresh(dir.get(), temp, display + " (its temporary file)", &why);
    if (!fd.valid()) return LeaveOut(item, "is not restored: " + why);
    fileDir_ = std::move(dir);
    fileRel_ = DirName(rel);
    fileFd_ = std::move(fd);
    fileName_ = BaseName(rel);
    fileTemp_ = temp;
    fileDisplay_ = display;
    fileEnd_ = 0;
    kind_ = kFile;
    return true;
  }

  bool BeginExtent(const vsstream::Item& item, const ItemPath& p, const std::string& key, uint64_t n) {
    if (leftOutDisks_.count(key)) {
      ++result_->skippedExtents;
      return true;
    }
    auto open = disks_.find(key);
    DiskImage* disk = open == disks_.end() ? OpenStandalone(item, p, key) : open->second.get();
    if (disk == nullptr) return !ended_;
    uint64_t start = 0;
    std::string why;
    if (!Activate(disk, &why)) return Fail(why);
    if (!PlaceExtent(disk->geometry(), n, item.Size(), &start, &why)) return LeaveOut(item, why);
    if (disk->standalone() && start + item.Size() > disk->FileSize()) {
      return LeaveOut(item, "ends at byte " + std::to_string(start + item.Size()) + ", past the end of " +
                                disk->display() + " (" + std::to_string(disk->FileSize()) + " bytes)");
    }
    disk_ = disk;
    extentStart_ = start;
    kind_ = kExtent;
    return true;
  }

  // The image of an earlier restore, for an extent whose disk has no
  // container in this stream; null when the extent is left out.
  DiskImage* OpenStandalone(const vsstream::Item& item, const ItemPath& p, const std::string& key) {
    if (temps_.holds()) {
      GiveUp();
      return nullptr;
    }
    const DiskGeometry* geometry = diskInfos_.Find(p.vm, p.name);
    if (geometry == nullptr) {
      LeaveOut(item, "comes before its disk's container item");
      return nullptr;
    }
    std::string rel = RestoreOutputPath(p, true);
    if (!Claim("\\" + key, rel)) return nullptr;
    std::string why;
    if (!CloseActive(&why)) return nullptr;
    ScopedFd dir = out_.OpenFolder(DirName(rel), &why);
    if (!dir.valid()) {
      LeaveOut(item, "is not restored: " + why);
      return nullptr;
    }
    std::string display = out_.Display(rel);
    bool missing = false;
    ScopedFd fd = OpenExistingFile(dir.get(), BaseName(rel), display, &missing, &why);
    if (!fd.valid()) {
      LeaveOut(item,
               "is not restored: " + why +
                   (missing ? " (a single extent is written into the image of an earlier restore of its disk)" : ""));
      return nullptr;
    }
    if (!ledgers_->MarkChanging(p.vm, p.name, &why)) {
      LeaveOut(item, "is not restored: " + why);
      return nullptr;
    }
    std::unique_ptr<DiskImage>& image = disks_[key];
    image.reset(new DiskImage(out_, DirName(rel), std::move(dir), std::move(fd), "", BaseName(rel), display, *geometry,
                              true, false));
    active_ = image.get();
    return image.get();
  }

  bool CommitFile(const vsstream::Item& item) {
    struct stat st;
    bool ok = fstat(fileFd_.get(), &st) == 0;
    if (ok && static_cast<uint64_t>(st.st_size) < fileEnd_) {
      ok = ftruncate(fileFd_.get(), static_cast<off_t>(fileEnd_)) == 0;
    }
    int fd = fileFd_.Release();
    ok = close(fd) == 0 && ok;
    if (!ok) {
      int err = errno;
      DropFile();
      return Fail(fileDisplay_ + ": cannot write: " + ErrnoText(err));
    }
    StagedOutput staged{fileRel_,       fileTemp_, fileName_, fileDisplay_, item.Name(), PlaceRule::kRegularFile,
                        &result_->files};
    temps_.Stage(fileDir_, std::move(staged), &result_->leftOut);
    fileTemp_.clear();
    fileDir_.Reset();
    return true;
  }

  void DropFile() {
    fileFd_.Reset();
    if (fileDir_.valid() && !fileTemp_.empty()) unlinkat(fileDir_.get(), fileTemp_.c_str(), 0);
    fileTemp_.clear();
    fileDir_.Reset();
  }

  // The place of the next `size` bytes of the item in *at; false (and the
  // item left out) when they would pass its size.
  bool Advance(const vsstream::Item& item, uint64_t size, uint64_t* at) {
    if (kind_ == kSkip) return false;
    uint64_t declared = item.Size();
    if (size > declared - position_) {
      bool written = kind_ == kExtent && position_ > 0;
      if (kind_ == kFile) DropFile();
      if (kind_ == kCollection) collections_.Drop();
      kind_ = kSkip;
      LeaveOut(item, "holds more bytes than its size " + std::to_string(declared) +
                         (written ? " (its first " + std::to_string(position_) + " bytes were written)" : ""));
      return false;
    }
    *at = position_;
    position_ += size;
    return true;
  }

  bool Claim(const std::string& itemName, const std::string& rel) {
    if (rel == JoinPath(DirName(rel), kRestoreStateName) && DirName(rel).find('/') == std::string::npos) {
      result_->leftOut.push_back("item " + Quoted(itemName) + " would land on " + out_.Display(rel) +
                                 ", the record of what the folder's images hold; it is not restored");
      return false;
    }
    return claims_.ClaimOrReport(rel, false, itemName, out_.Display(rel), &result_->leftOut);
  }

  bool Stopped() {
    if (options_.stop == nullptr || options_.stop->Wait(0) != KyEvent::kSignaled) return false;
    int signo = StopSignalGuard::ReceivedSignal();
    why_ = signo != 0 ? std::string("stopped by ") + SignalName(signo) : std::string("stopped");
    result_->stopped = true;
    ended_ = true;
    DropFile();
    collections_.Drop();
    return true;
  }

  // A disk information record that says the stream changes an image in
  // place (the changes since a base, the rest of a cut copy), or that
  // changes what an open image was made for.
  bool ChangesInPlace(const vsstream::DiskInfo& info) const {
    if (info.kind != 3) return false;
    if (info.copyKnown && (!info.baseChangeId.empty() || info.startExtent > 1)) return true;
    auto open = disks_.find(info.vm + "\\" + info.name);
    return open != disks_.end() && open->second->wholeCopy() != ledgers_->ReplacesWhole(info.vm, info.name);
  }

  // Ends the one pass before anything is written in place.
  bool GiveUp() {
    twoPasses_ = true;
    why_ = "the stream changes what an earlier restore wrote: it is verified first";
    ended_ = true;
    DropFile();
    collections_.Drop();
    return false;
  }

  bool LeaveOut(const vsstream::Item& item, const std::string& why) {
    result_->leftOut.push_back("item " + Quoted(item.Name()) + " " + why);
    return true;
  }

  bool LeaveOutDisk(const vsstream::Item& item, const std::string& key, const std::string& why) {
    leftOutDisks_.insert(key);
    return LeaveOut(item, "is not restored: " + why);
  }

  bool Refuse(const vsstream::Item& item, const std::string& what) {
    return Fail("item " + Quoted(item.Name()) + " " + what);
  }

  bool Fail(const std::string& what) {
    why_ = what;
    ended_ = true;
    DropFile();
    collections_.Drop();
    return false;
  }

  const OutputFolder& out_;
  const RestoreOptions& options_;
  RestoreLedgers* ledgers_;
  RestoreResult* result_;
  std::string why_;
  bool ended_ = false;
  bool twoPasses_ = false;
  std::set<std::string> vms_;
  DiskInfoTable diskInfos_;
  OutputClaims claims_;
  TempOutputs temps_;
  CollectionRestore collections_;  // after claims_ and temps_, which it uses
  std::map<std::string, std::unique_ptr<DiskImage>> disks_;
  ImageWriteQueue writes_{kQueuedImageBytes};  // after disks_: gone before the images it writes
  std::set<std::string> leftOutDisks_;
  Kind kind_ = kSkip;
  DiskImage* active_ = nullptr;  // the image that holds its descriptors now
  bool pausedInPlace_ = false;
  bool pruneExtra_ = false;
  uint64_t position_ = 0;  // bytes of the current item so far, never past its size
  DiskImage* disk_ = nullptr;
  uint64_t extentStart_ = 0;
  ScopedFd fileDir_;
  std::string fileRel_;  // the folder of fileDir_, relative to the restore folder
  ScopedFd fileFd_;
  std::string fileName_;
  std::string fileTemp_;
  std::string fileDisplay_;
  uint64_t fileEnd_ = 0;
};

}  // namespace

RestoreResult RestoreStream(const std::string& streamPath, const std::string& toDir, const RestoreOptions& options) {
  RestoreResult result;
  const bool onePass = options.check != nullptr;
  std::unique_ptr<vsstream::RecordReader> reader = vsstream::RecordReader::Open(streamPath, &result.error);
  if (!reader) {
    if (onePass) options.check->openError = result.error;
    return result;
  }
  // In one pass the folder and what the restore makes in it go again when
  // the stream does not check out.
  // (The folder and its missing parents, deepest first.)
  std::vector<std::string> missingRoots;
  for (std::string at = AbsolutePath(toDir); onePass && at != "/" && KindAt(AT_FDCWD, at) == EntryKind::kNone;
       at = DirName(at)) {
    missingRoots.push_back(at);
  }
  std::vector<std::string> madeFolders;
  OutputFolder out;
  if (!out.Open(toDir, &result.error)) return result;
  if (onePass) out.NoteCreatedFolders(&madeFolders);
  static const std::map<std::string, vsstream::DiskInfo> kNoCopies;
  const std::map<std::string, vsstream::DiskInfo>& copies = onePass              ? options.check->diskCopies
                                                            : options.diskCopies ? *options.diskCopies
                                                                                 : kNoCopies;
  RestoreLedgers ledgers(out, streamPath, copies, onePass ? nullptr : options.diskTargets);
  std::vector<std::string> refusals;
  ledgers.Check(options.force, &refusals, &result.warnings);
  if (!refusals.empty()) {
    result.nothingRestored = true;
    result.error = "refused, nothing was restored (--force restores it anyway):";
    for (const std::string& r : refusals) result.error += "\n  " + r;
    return result;
  }
  std::vector<std::string> renameErrors;
  if (!ledgers.TakeOverRenamedDisks(&renameErrors)) {
    ledgers.Save(&renameErrors);
    for (const std::string& e : renameErrors) result.error += (result.error.empty() ? "" : "; ") + e;
    return result;
  }
  if (!onePass) {
    // Every image the stream changes in place is marked before the first
    // write, all at once; one that cannot be marked is not written at all.
    std::vector<std::pair<std::string, std::string>> inPlace;
    for (const auto& entry : copies) {
      const vsstream::DiskInfo& info = entry.second;
      ItemPath p = SplitItemName("\\" + info.vm + "\\" + info.name);
      if (!ItemNameFault(p).empty() || ledgers.ReplacesWhole(info.vm, info.name)) continue;
      const std::string rel = RestoreOutputPath(p, true);
      std::string why;
      bool missing = false;
      ScopedFd dir = out.OpenFolder(DirName(rel), &why, &missing);
      if (dir.valid() && KindAt(dir.get(), BaseName(rel)) == EntryKind::kFile) inPlace.push_back({info.vm, info.name});
    }
    std::map<std::string, std::string> unmarked;
    ledgers.MarkChangingAll(inPlace, &unmarked);
    if (!unmarked.empty()) {
      result.nothingRestored = true;
      result.error = "refused, nothing was restored:";
      for (const auto& u : unmarked) result.error += "\n  " + u.second;
      return result;
    }
    if (!inPlace.empty()) PausePoint("restore-marked");
  }
  if (options.progress) options.progress->SetTotal(options.streamBytes);
  RestoreVisitor visitor(out, options, &ledgers, &result);
  std::unique_ptr<StreamChecker> checker(onePass ? new StreamChecker(options.check) : nullptr);
  std::unique_ptr<CheckFirstVisitor> checked(onePass ? new CheckFirstVisitor(checker.get(), &visitor) : nullptr);
  vsstream::ItemDecoder decoder(reader.get());
  bool decoded = false;
  std::string decodeError;
  try {
    decoded = decoder.Run(onePass ? static_cast<vsstream::ItemVisitor*>(checked.get()) : &visitor);
    decodeError = decoder.Error();
  } catch (const std::bad_alloc&) {
    // Caught here, where what the restore made can still be removed.
    decodeError = "offset " + std::to_string(reader->Offset()) + ": out of memory while restoring";
    visitor.EndWith(decodeError);
  }
  std::string writeError;
  bool written = visitor.FlushWrites(&writeError);
  // The checks end with the stream unless the restore ended it itself.
  if (onePass && !visitor.Ended()) checker->Finish(decoded, decodeError, reader->Offset());
  bool checkedOut = !onePass || (!visitor.Ended() && !options.check->problem);
  // Up to its damage a stream is restored as it stands (in two passes,
  // where the damage was accepted with --force); a restore that ended
  // itself leaves no new image behind, nor does one pass that did not
  // check out.
  std::vector<std::string> errors;
  // In one pass what can still fail (an image's size against the file
  // system's or the process's limit, a sync, a place taken meanwhile) is
  // done before any output takes its name: then all are named together,
  // or none.
  if (onePass && checkedOut && !visitor.Ended() && !visitor.PrepareImages(&errors)) checkedOut = false;
  visitor.AllowPruning(!options.keepExtra && decoded && (onePass || options.verified));
  visitor.FinishImages(!visitor.Ended() && checkedOut, &errors);
  if (!checkedOut) {
    result.nothingRestored = true;
    out.NoteCreatedFolders(nullptr);
    out.RemoveEmptyFolders(madeFolders);
    for (const std::string& made : missingRoots) rmdir(made.c_str());
    result.twoPasses = visitor.GaveUp();
    if (!visitor.Ended()) return result;  // the check's problem says what happened
  } else {
    ledgers.Save(&errors);
  }
  if (!written && decodeError.find(writeError) == std::string::npos) errors.insert(errors.begin(), writeError);
  if (!decoded) errors.insert(errors.begin(), decodeError);
  for (const std::string& e : errors) result.error += (result.error.empty() ? "" : "; ") + e;
  result.ok = result.error.empty() && result.leftOut.empty();
  return result;
}

}  // namespace dmhost
