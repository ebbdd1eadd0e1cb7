#include "host/restore/RestoreLedger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "host/restore/RestoreNames.h"
#include "host/restore/RestoreStateText.h"
#include "host/stream/ItemName.h"
#include "host/stream/ScanReport.h"
#include "host/util/FileUtil.h"

namespace dmhost {

const char kRestoreStateName[] = ".dmhost-restore-state";

namespace {

const char kTempName[] = "\x01restore-state-tmp";
// A folder holds a few images; a larger file is not one this program wrote.
const off_t kMaxStateBytes = 1 << 20;

bool ReadState(int dirFd, std::string* text, bool* missing, std::string* why) {
  *missing = false;
  int fd = openat(dirFd, kRestoreStateName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      *missing = true;
      return true;
    }
    *why = errno == ELOOP ? "is a symbolic link" : ErrnoText(errno);
    return false;
  }
  platform::ScopedFd owned(fd);
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = "is not a regular file";
    return false;
  }
  if (st.st_size > kMaxStateBytes) {
    *why = "is larger than " + std::to_string(kMaxStateBytes) + " bytes";
    return false;
  }
  text->assign(static_cast<size_t>(st.st_size), '\0');
  return text->empty() || ReadAllAt(fd, 0, &(*text)[0], text->size(), why);
}

std::string Key(const std::string& vm, const std::string& disk) { return vm + "\\" + disk; }

std::string Holding(const ImageState& s) {
  std::string from = s.stream.empty() ? "" : " from " + s.stream;
  if (s.changeId.empty()) return "no whole disk state (a copy" + from + " that was cut, stopped or forced)";
  return "change id " + s.changeId + from;
}

}  // namespace

RestoreLedgers::RestoreLedgers(const OutputFolder& out, const std::string& streamPath,
                               const std::map<std::string, vsstream::DiskInfo>& copies)
    : out_(out), stream_(streamPath), copies_(copies) {}

RestoreLedgers::Folder& RestoreLedgers::Load(const std::string& vm) {
  Folder& f = folders_[vm];
  if (f.loaded) return f;
  f.loaded = true;
  std::string why;
  bool missing = false;
  platform::ScopedFd dir = out_.OpenFolder(vm, &why, &missing);
  if (!dir.valid()) {
    if (!missing) f.error = why;
    return f;
  }
  std::string text;
  if (!ReadState(dir.get(), &text, &missing, &why) || (!missing && !ParseRestoreState(text, &f.images, &why))) {
    f.error = out_.Display(JoinPath(vm, kRestoreStateName)) + ": " + why;
    f.images.clear();
  }
  return f;
}

// The one image of the folder that holds the copy's base under the name of
// a disk the stream does not copy, in the same folder as the disk's image;
// "" when there is none or more than one.
std::string RestoreLedgers::EarlierName(const vsstream::DiskInfo& info, const Folder& f) const {
  std::string found;
  int count = 0;
  const std::string to = RestoreOutputPath(SplitItemName("\\" + info.vm + "\\" + info.name), true);
  for (const auto& image : f.images) {
    if (image.second.changeId != info.baseChangeId || copies_.count(Key(info.vm, image.first))) continue;
    ItemPath p = SplitItemName("\\" + info.vm + "\\" + image.first);
    if (!ItemNameFault(p).empty() || DirName(RestoreOutputPath(p, true)) != DirName(to)) continue;
    found = image.first;
    ++count;
  }
  return count == 1 ? found : "";
}

bool RestoreLedgers::TakeOverRenamedDisks(std::vector<std::string>* errors) {
  for (const Rename& r : renames_) {
    const std::string from = RestoreOutputPath(SplitItemName("\\" + r.vm + "\\" + r.from), true);
    const std::string to = RestoreOutputPath(SplitItemName("\\" + r.vm + "\\" + r.to), true);
    std::string why;
    platform::ScopedFd dir = out_.OpenFolder(DirName(to), &why);
    if (!dir.valid() || !MoveIntoPlace(dir.get(), BaseName(from), BaseName(to), false, out_.Display(to), &why)) {
      errors->push_back(why + " (the image of disk \"" + r.from + "\", which disk \"" + r.to + "\" continues)");
      return false;
    }
    Folder& f = Load(r.vm);
    f.images[r.to] = f.images[r.from];
    f.images.erase(r.from);
    f.changed = true;
  }
  return true;
}

void RestoreLedgers::Check(bool force, std::vector<std::string>* refusals, std::vector<std::string>* warnings) {
  for (const auto& entry : copies_) {
    const vsstream::DiskInfo& info = entry.second;
    ItemPath p = SplitItemName("\\" + info.vm + "\\" + info.name);
    if (!ItemNameFault(p).empty()) continue;  // the restore refuses the name itself
    if (!info.copyKnown || (info.baseChangeId.empty() && info.startExtent <= 1)) continue;
    Folder& f = Load(info.vm);
    std::string image = out_.Display(RestoreOutputPath(p, true));
    std::string problem;
    if (!f.error.empty()) {
      problem = f.error + "; it says what the images of the folder hold";
    } else {
      auto held = f.images.find(info.name);
      bool wantsIncomplete = info.startExtent > 1;
      std::string what = stream_ + " holds " + DescribeDiskCopy(info) + " of disk \"" + info.name + "\"";
      const std::string renamed = held == f.images.end() && !wantsIncomplete ? EarlierName(info, f) : "";
      if (!renamed.empty()) {
        renames_.push_back({info.vm, renamed, info.name});
      } else if (held == f.images.end()) {
        problem = what + ", but " + image + " was not restored from its base (no record of it in " + kRestoreStateName +
                  "); restore the base stream first";
      } else if (wantsIncomplete ? !(held->second.changeId.empty() && held->second.base == info.baseChangeId)
                                 : held->second.changeId != info.baseChangeId) {
        problem = what + ", but " + image + " holds " + Holding(held->second) +
                  (wantsIncomplete ? "; it continues only the cut copy of the same base"
                                   : "; restore the stream of change id " + info.baseChangeId + " first");
      }
    }
    if (problem.empty()) continue;
    if (!force) {
      refusals->push_back(problem);
      continue;
    }
    forced_[entry.first] = true;
    warnings->push_back(problem + "; restoring it anyway (--force): extents the stream does not carry keep " +
                        "what the image held (zeros in a new image), so the image may mix two disk states; " +
                        "it is recorded as holding no whole state");
  }
}

bool RestoreLedgers::ReplacesWhole(const std::string& vm, const std::string& disk) const {
  auto it = copies_.find(Key(vm, disk));
  return it != copies_.end() && it->second.copyKnown && it->second.baseChangeId.empty() && it->second.startExtent <= 1;
}

void RestoreLedgers::NoteCompleted(const std::string& vm, const std::string& disk, const std::string& changeId) {
  completed_[Key(vm, disk)] = changeId;
}

void RestoreLedgers::Record(const std::string& vm, const std::string& disk, bool whole) {
  std::string key = Key(vm, disk);
  auto copy = copies_.find(key);
  auto done = completed_.find(key);
  ImageState s;
  s.stream = stream_;
  s.base = copy == copies_.end() ? "" : copy->second.baseChangeId;
  // Only a copy the restore could check, read whole, holds a known state.
  bool known =
      whole && copy != copies_.end() && copy->second.copyKnown && !forced_.count(key) && done != completed_.end();
  if (known) s.changeId = done->second;
  Folder& f = Load(vm);
  f.images[disk] = s;
  f.changed = true;
}

void RestoreLedgers::Save(std::vector<std::string>* errors) {
  for (auto& entry : folders_) {
    Folder& f = entry.second;
    if (!f.changed) continue;
    std::string display = out_.Display(JoinPath(entry.first, kRestoreStateName));
    std::string text = FormatRestoreState(f.images);
    std::string why;
    platform::ScopedFd dir = out_.OpenFolder(entry.first, &why);
    platform::ScopedFd fd =
        dir.valid() ? CreateFresh(dir.get(), kTempName, display + " (its temporary file)", &why) : platform::ScopedFd();
    bool ok = fd.valid();
    if (ok && !WriteAllAt(fd.get(), 0, text.data(), text.size())) {
      ok = false;
      why = display + ": cannot write: " + ErrnoText(errno);
    }
    if (ok && (fsync(fd.get()) != 0 || close(fd.Release()) != 0)) {
      ok = false;
      why = display + ": cannot write: " + ErrnoText(errno);
    }
    if (ok) ok = MoveIntoPlace(dir.get(), kTempName, kRestoreStateName, true, display, &why);
    if (!ok) {
      if (dir.valid()) unlinkat(dir.get(), kTempName, 0);
      errors->push_back(why + " (the record of what the images hold; restore again)");
    }
    f.changed = false;
  }
}

}  // namespace dmhost
