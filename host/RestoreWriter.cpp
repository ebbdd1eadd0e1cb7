/*
 * Turns a decoded stream into configuration files, raw disk images and collection folders. The
 * decoder calls RestoreVisitor for each item's begin, data, holes and end; OnItemBegin checks the
 * name and sets kind_, which decides where the following pieces go. A disk's container item must
 * come before its extents, because it opens the image they are written into. Files appear under
 * their final names only at a complete end, while images are written in place and get their full
 * size in FinishDisks, which RestoreStream calls after decoding.
 */
#include "host/RestoreWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <set>

#include "host/CollectionRestore.h"
#include "host/FileUtil.h"
#include "host/ItemName.h"
#include "platform/stream/SparseFileWriter.h"
#include "platform/stream/StreamDecoder.h"

namespace dmhost {

namespace {

// A relative path made of safe components ("a/b.vmdk"); false otherwise.
bool IsSafeRelativePath(const std::string& name) {
  if (name.empty() || name[0] == '/') return false;
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!IsSafeFileName(part)) return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

// One open raw image. It owns the descriptor and closes it when destroyed, but sets the size only
// in Finish, so Finish has to be called before the image is dropped.
class DiskImage {
 public:
  DiskImage(int fd, uint64_t size, uint64_t extentSize)
      : fd_(fd), size_(size), extentSize_(extentSize), writer_(new vsstream::SparseFileWriter(fd)) {}
  ~DiskImage() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }
  uint64_t size() const { return size_; }
  uint64_t extentSize() const { return extentSize_; }
  vsstream::SparseFileWriter& writer() { return *writer_; }
  // Gives the image its full size; the writer never shortens it.
  bool Finish(std::string* error) {
    if (!writer_->Finish()) {
      *error = writer_->Error();
      return false;
    }
    struct stat st;
    // Runs after the writer has finished, since its last writes may change the length. Growing
    // with ftruncate adds space that reads as zeros without being written.
    if (fstat(fd_, &st) == 0 && static_cast<uint64_t>(st.st_size) != size_ &&
        ftruncate(fd_, static_cast<off_t>(size_)) != 0) {
      *error = "cannot set the size to " + std::to_string(size_) + ": " + ErrnoText(errno);
      return false;
    }
    return true;
  }

 private:
  int fd_;
  uint64_t size_;
  uint64_t extentSize_;
  std::unique_ptr<vsstream::SparseFileWriter> writer_;
};

class RestoreVisitor : public vsstream::ItemVisitor {
 public:
  RestoreVisitor(const std::string& toDir, RestoreResult* result, ProgressLine* progress)
      : toDir_(toDir), result_(result), progress_(progress) {}

  // A restore that stops in the middle of a configuration file removes the temporary file here.
  ~RestoreVisitor() override { DropFile(); }

  bool OnItemBegin(const vsstream::Item& item) override {
    // Starting from kSkip means that pieces of an item that sets no other kind, such as a VM or
    // disk container, are counted as skipped and not written to the previous item's target.
    kind_ = kSkip;
    if (progress_) progress_->Update(item.streamOffset);
    if (item.fileCollection) {
      kind_ = kCollection;
      return collections_.Begin(item, &why_);
    }
    ItemPath p = SplitItemName(item.Name());
    if (p.levels == 0) return Refuse(item, "has a name that is not \\<VM GUID>[\\<name>[\\<extent>]]");
    if (!IsSafeFileName(p.vm)) return Refuse(item, "names a VM that is not a plain folder name");
    std::string vmDir = JoinPath(toDir_, p.vm);
    // The set makes the folder and the count happen once per VM, however many items name it.
    if (!vms_.count(p.vm)) {
      if (!MakeDirs(vmDir, &why_)) return false;
      vms_.insert(p.vm);
      ++result_->vms;
    }
    if (p.levels == 1) return true;
    if (!IsSafeRelativePath(p.name)) return Refuse(item, "names a file or disk that is not a plain relative path");
    // Container and extent items build the same key, which is how an extent finds its open image.
    std::string key = p.vm + "\\" + p.name;
    if (p.levels == 2 && item.header.p4) return BeginDisk(item, key, JoinPath(vmDir, p.name + ".raw"));
    if (p.levels == 2) return BeginFile(item, JoinPath(vmDir, p.name));
    uint64_t n = 0;
    if (!ParseExtentName(p.extent, &n)) return Refuse(item, "is not an extent item (\"Extent<N>\")");
    auto it = disks_.find(key);
    if (it == disks_.end()) return Refuse(item, "comes before its disk's container item");
    DiskImage* disk = it->second.get();
    // The zero test guards the division. With a size of 2621440 and extents of 1048576 the
    // quotient is 2, so Extent3 passes and Extent4 is refused.
    if (disk->extentSize() == 0 || n - 1 > disk->size() / disk->extentSize()) {
      return Refuse(item, "lies outside its disk");
    }
    disk_ = disk;
    extentStart_ = (n - 1) * disk->extentSize();
    // The last extent may be short: Extent3 of that disk starts at 2097152 and is limited to
    // 524288 bytes.
    extentLimit_ = std::min(disk->extentSize(), disk->size() - extentStart_);
    kind_ = kExtent;
    ++result_->extents;
    return true;
  }

  bool OnItemData(const vsstream::Item& item, uint64_t offset, const char* data, size_t size) override {
    if (kind_ == kCollection) return collections_.Data(item, offset, data, size, &why_);
    if (kind_ == kFile) {
      if (!WriteAll(fileFd_, offset, data, size)) return Fail(item, filePath_ + ": write failed: " + ErrnoText(errno));
      result_->dataBytes += size;
      return true;
    }
    if (kind_ != kExtent) return Skip();
    // A piece that reaches past the extent's limit is skipped whole, not trimmed, so it cannot
    // spill into the next extent or past the disk's end.
    if (!Inside(offset, size)) return Skip();
    if (!disk_->writer().Data(extentStart_ + offset, data, size)) return Fail(item, disk_->writer().Error());
    result_->dataBytes += size;
    return true;
  }

  bool OnItemHole(const vsstream::Item& item, uint64_t offset, uint64_t size) override {
    if (kind_ == kCollection) return Refuse(item, "is a file-collection node that carries a hole");
    if (kind_ == kFile) {
      // A configuration file hole: its bytes read as zeros once the file is
      // extended past them at the end.
      fileEnd_ = std::max(fileEnd_, offset + size);
      // Only the end is remembered: 100 bytes of data and a hole of 50 after them give 150, and
      // CommitFile extends the file to that length.
      return true;
    }
    if (kind_ != kExtent) return Skip();
    if (!Inside(offset, size)) return Skip();
    if (!disk_->writer().Hole(extentStart_ + offset, size)) return Fail(item, disk_->writer().Error());
    result_->holeBytes += size;
    return true;
  }

  bool OnItemEnd(const vsstream::Item& item, const vsstream::EndOfItem& end) override {
    if (kind_ == kCollection) {
      kind_ = kSkip;
      return collections_.End(item, end, &why_);
    }
    if (kind_ == kFile) {
      // An incomplete file is dropped with its temporary file, so an earlier restored file of that
      // name stays as it was.
      if (!end.complete) {
        ++result_->skippedPieces;
        DropFile();
        return true;
      }
      return CommitFile(item);
    }
    // Extent pieces are already in the image by now, so an extent needs no commit.
    kind_ = kSkip;
    return true;
  }

  std::string StopReason() const override { return why_; }

  // Closes the disk images with their full sizes and gives restored
  // collection folders their modes and times.
  bool FinishDisks(std::string* error) {
    if (!collections_.Finish(error)) return false;
    result_->collections = collections_.totals().collections;
    result_->nodes = collections_.totals().nodes;
    result_->failedNodes = collections_.totals().failedNodes;
    // Added, not assigned, because dataBytes already holds the bytes of files and extents.
    result_->dataBytes += collections_.totals().dataBytes;
    for (auto& d : disks_) {
      std::string why;
      if (!d.second->Finish(&why)) {
        *error = paths_[d.first] + ": " + why;
        return false;
      }
    }
    return true;
  }

 private:
  enum Kind { kSkip, kFile, kExtent, kCollection };

  bool BeginDisk(const vsstream::Item& item, const std::string& key, const std::string& path) {
    if (!MakeDirs(DirName(path), &why_)) return false;
    auto old = disks_.find(key);
    if (old != disks_.end()) {  // a repeated container (a later request): finish, then reopen
      std::string why;
      // The old image gets its size and is closed before the path is opened again, so two writers
      // never work on one image. A repeated container is not counted as a new disk.
      if (!old->second->Finish(&why)) return Fail(item, path + ": " + why);
      disks_.erase(old);
    } else {
      ++result_->disks;
    }
    // There is no O_TRUNC: an incremental stream relies on the contents of the earlier image.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return Fail(item, path + ": cannot open: " + ErrnoText(errno));
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      return Fail(item, path + ": not a regular file");
    }
    uint64_t size = item.header.size;
    // A disk that shrank: drop what lies past its new end now; growing
    // waits for the end so that new space stays unallocated.
    if (static_cast<uint64_t>(st.st_size) > size && ftruncate(fd, static_cast<off_t>(size)) != 0) {
      close(fd);
      return Fail(item, path + ": cannot resize to " + std::to_string(size) + ": " + ErrnoText(errno));
    }
    disks_[key].reset(new DiskImage(fd, size, item.header.p8));
    paths_[key] = path;
    return true;
  }

  bool BeginFile(const vsstream::Item& item, const std::string& path) {
    if (!MakeDirs(DirName(path), &why_)) return false;
    if (IsDirectory(path)) return Fail(item, path + ": is a folder");
    // Must run before tmpPath_ changes, since it unlinks the temporary file by that name.
    DropFile();
    filePath_ = path;
    // Placed beside the target so that the later rename stays within one folder and can replace
    // the old file in one step.
    tmpPath_ = path + ".restore-tmp";
    fileFd_ = open(tmpPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fileFd_ < 0) return Fail(item, tmpPath_ + ": cannot create: " + ErrnoText(errno));
    fileEnd_ = 0;
    kind_ = kFile;
    return true;
  }

  bool CommitFile(const vsstream::Item& item) {
    kind_ = kSkip;
    struct stat st;
    bool ok = fstat(fileFd_, &st) == 0;
    if (ok && static_cast<uint64_t>(st.st_size) < fileEnd_) ok = ftruncate(fileFd_, static_cast<off_t>(fileEnd_)) == 0;
    // close comes first in the expression so that it runs even after an earlier failure. Clearing
    // the descriptor afterwards keeps DropFile from closing it again.
    ok = close(fileFd_) == 0 && ok;
    fileFd_ = -1;
    if (!ok || rename(tmpPath_.c_str(), filePath_.c_str()) != 0) {
      // Saved because unlink may overwrite errno before the message is built.
      int err = errno;
      unlink(tmpPath_.c_str());
      return Fail(item, filePath_ + ": cannot write: " + ErrnoText(err));
    }
    ++result_->files;
    return true;
  }

  void DropFile() {
    if (fileFd_ >= 0) {
      close(fileFd_);
      unlink(tmpPath_.c_str());
      fileFd_ = -1;
    }
  }

  // Compares by subtraction because offset + size could wrap around. With a limit of 1000, offset
  // 900 and size 200 fail since only 100 bytes are left; the first test keeps the subtraction from
  // going below zero.
  bool Inside(uint64_t offset, uint64_t size) const { return offset <= extentLimit_ && size <= extentLimit_ - offset; }

  bool Skip() {
    ++result_->skippedPieces;
    return true;
  }

  bool Refuse(const vsstream::Item& item, const std::string& what) {
    why_ = "item \"" + item.Name() + "\" " + what;
    return false;
  }

  bool Fail(const vsstream::Item& item, const std::string& what) {
    (void)item;
    why_ = what;
    return false;
  }

  static bool WriteAll(int fd, uint64_t offset, const char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
      // pwrite may write less than asked, so the loop goes on from what is done; an interrupted
      // call is simply repeated.
      ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A return of 0 sets no errno, so one is supplied for the caller's message.
        if (n == 0) errno = ENOSPC;
        return false;
      }
      done += static_cast<size_t>(n);
    }
    return true;
  }

  std::string toDir_;
  // Initialised from toDir_, which therefore has to be declared before it.
  CollectionRestore collections_{toDir_};
  RestoreResult* result_;
  ProgressLine* progress_;
  std::string why_;
  std::set<std::string> vms_;
  std::map<std::string, std::unique_ptr<DiskImage>> disks_;
  std::map<std::string, std::string> paths_;
  Kind kind_ = kSkip;
  // Borrowed from disks_ and used only while kind_ is kExtent; replacing a disk leaves it stale
  // until the next extent item sets it.
  DiskImage* disk_ = nullptr;
  uint64_t extentStart_ = 0;
  uint64_t extentLimit_ = 0;
  int fileFd_ = -1;
  std::string filePath_;
  std::string tmpPath_;
  uint64_t fileEnd_ = 0;
};

}  // namespace

RestoreResult RestoreStream(const std::string& streamPath, const std::string& toDir, ProgressLine* progress,
                            uint64_t streamBytes) {
  RestoreResult result;
  if (!MakeDirs(toDir, &result.error)) return result;
  std::unique_ptr<vsstream::RecordReader> reader = vsstream::RecordReader::Open(streamPath, &result.error);
  if (!reader) return result;
  if (progress) progress->SetTotal(streamBytes);
  RestoreVisitor visitor(toDir, &result, progress);
  vsstream::ItemDecoder decoder(reader.get());
  bool decoded = decoder.Run(&visitor);
  std::string finishError;
  // Called even when decoding failed, so that images opened so far still get their full sizes. If
  // both fail, the finishing error is the one reported.
  bool finished = visitor.FinishDisks(&finishError);
  if (!finished) {
    result.error = finishError;
    return result;
  }
  if (!decoded) {
    result.error = decoder.Error();
    return result;
  }
  result.ok = true;
  return result;
}

}  // namespace dmhost
