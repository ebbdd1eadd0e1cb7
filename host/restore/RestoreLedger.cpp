/*
 * Decides whether a stream's disk copies may go onto the images a restore folder already holds,
 * and keeps the on-disk record of those images in step. Each VM folder's state is read once into
 * folders_, and the methods change that copy until SaveFolder writes it back. Check comes first
 * and queues the renames that TakeOverRenamedDisks carries out; MarkChanging or MarkChangingAll
 * precedes the first write into an existing image. NoteCompleted has to come before Record, which
 * needs the noted change id to call an image whole. Save then writes the final records and drops
 * the marks.
 */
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
#include "host/util/PausePoint.h"

namespace dmhost {

const char kRestoreStateName[] = ".dmhost-restore-state";

namespace {

// Begins with a control character, which accepted item names cannot hold, so it does not collide
// with a restored file; the rest differs from what RestoreTempName gives.
const char kTempName[] = "\x01restore-state-tmp";
// A folder holds a few images; a larger file is not one this program wrote.
const off_t kMaxStateBytes = 1 << 20;

// A missing file is a success with *missing set and *text untouched, so the caller can tell a
// folder without a record from one whose record cannot be read.
bool ReadState(int dirFd, std::string* text, bool* missing, std::string* why) {
  *missing = false;
  // O_NOFOLLOW turns a link into ELOOP, and O_NONBLOCK keeps the open from waiting for a writer
  // when a FIFO has this name; the fstat below then refuses what is not a regular file.
  int fd = openat(dirFd, kRestoreStateName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      *missing = true;
      return true;
    }
    *why = errno == ELOOP ? "is a symbolic link" : ErrnoText(errno);
    return false;
  }
  ScopedFd owned(fd);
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
  // An empty file passes here and is refused by ParseRestoreState.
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
                               const std::map<std::string, vsstream::DiskInfo>& copies,
                               const std::map<std::string, std::string>* targets)
    : out_(out), stream_(streamPath), copies_(copies), targets_(targets) {}

// A change id already noted as completed wins over the scan's target. With neither, it stays empty
// and SameCopy falls back to the stream path. Base and start extent are filled in only for a copy
// the scan knows.
ChangeMark RestoreLedgers::MarkOf(const std::string& vm, const std::string& disk) const {
  const std::string key = Key(vm, disk);
  ChangeMark m;
  m.stream = stream_;
  auto copy = copies_.find(key);
  if (copy != copies_.end() && copy->second.copyKnown) {
    m.base = copy->second.baseChangeId;
    m.startExtent = copy->second.startExtent;
  }
  auto done = completed_.find(key);
  if (done != completed_.end()) {
    m.changeId = done->second;
  } else if (targets_ != nullptr) {
    auto target = targets_->find(key);
    if (target != targets_->end()) m.changeId = target->second;
  }
  return m;
}

namespace {

// The same copy as the one that marked the image: restoring it again
// completes the image. A copy the stream cannot name (no change id it
// leads to) is the same only as the same stream file.
bool SameCopy(const ChangeMark& mark, const ChangeMark& now) {
  // The start extent counts too: base C1 from extent 1 and base C1 from extent 500 are two parts
  // of a copy, and the second does not rewrite what the first did.
  if (mark.base != now.base || mark.startExtent != now.startExtent) return false;
  if (mark.changeId.empty() || now.changeId.empty()) {
    return mark.changeId.empty() && now.changeId.empty() && mark.stream == now.stream;
  }
  return mark.changeId == now.changeId;
}

// The image's final record was written, only the mark's removal was not:
// the record is true and the mark says nothing more.
bool MarkDone(const ChangeMark& mark, const ImageState& held) {
  // Without the test for an empty id, a cut copy would pass as finished: mark and record both have
  // "" and the same stream.
  return !mark.changeId.empty() && held.changeId == mark.changeId && held.stream == mark.stream;
}

}  // namespace

// Reads the state file on the first call only, whether that succeeds or not. A missing VM folder
// or state file gives an empty state without an error; other failures go to f.error, which has to
// be tested before the state is relied on. The reference stays valid while other folders are
// loaded, since std::map does not move its elements.
RestoreLedgers::Folder& RestoreLedgers::Load(const std::string& vm) {
  Folder& f = folders_[vm];
  if (f.loaded) return f;
  f.loaded = true;
  std::string why;
  bool missing = false;
  ScopedFd dir = out_.OpenFolder(vm, &why, &missing);
  if (!dir.valid()) {
    if (!missing) f.error = why;
    return f;
  }
  std::string text;
  if (!ReadState(dir.get(), &text, &missing, &why) || (!missing && !ParseRestoreState(text, &f.state, &why))) {
    f.error = out_.Display(JoinPath(vm, kRestoreStateName)) + ": " + why;
    // The parser may have stored some lines before it failed; a partial record must not pass for
    // the whole one.
    f.state = RestoreState();
  }
  return f;
}

// The one image of the folder that holds the copy's base under the name of
// a disk the stream does not copy, in the same folder as the disk's image;
// "" when there is none or more than one.
std::string RestoreLedgers::EarlierName(const vsstream::DiskInfo& info, const Folder& f) const {
  // For a copy of "disk-000001.vmdk" since C, this finds "disk.vmdk" when its record says C. If a
  // second disk outside the stream also holds C, the choice would be a guess, so the result is "".
  // Check asks only for copies with a base, so images recorded without a change id do not match.
  std::string found;
  int count = 0;
  const std::string to = RestoreOutputPath(SplitItemName("\\" + info.vm + "\\" + info.name), true);
  for (const auto& image : f.state.images) {
    if (image.second.changeId != info.baseChangeId || copies_.count(Key(info.vm, image.first))) continue;
    if (f.state.changing.count(image.first)) continue;  // not whole now
    ItemPath p = SplitItemName("\\" + info.vm + "\\" + image.first);
    // TakeOverRenamedDisks renames by base name within one folder descriptor, so both paths must
    // share their folder.
    if (!ItemNameFault(p).empty() || DirName(RestoreOutputPath(p, true)) != DirName(to)) continue;
    found = image.first;
    ++count;
  }
  return count == 1 ? found : "";
}

// Stops at the first failure. Renames finished before it stay in place, each with its record
// already saved.
bool RestoreLedgers::TakeOverRenamedDisks(std::vector<std::string>* errors) {
  for (const Rename& r : renames_) {
    const std::string from = RestoreOutputPath(SplitItemName("\\" + r.vm + "\\" + r.from), true);
    const std::string to = RestoreOutputPath(SplitItemName("\\" + r.vm + "\\" + r.to), true);
    std::string why;
    ScopedFd dir = out_.OpenFolder(DirName(to), &why);
    // Replacing is off, so a file that already has the new name is kept and the restore stops
    // instead.
    if (!dir.valid() || !MoveIntoPlace(dir.get(), BaseName(from), BaseName(to), false, out_.Display(to), &why)) {
      errors->push_back(why + " (the image of disk \"" + r.from + "\", which disk \"" + r.to + "\" continues)");
      return false;
    }
    Folder& f = Load(r.vm);
    f.state.images[r.to] = f.state.images[r.from];
    f.state.images.erase(r.from);
    f.changed = true;
    // The record follows the rename at once, so that no later moment finds
    // the image under a name its record does not give.
    if (!SaveFolder(r.vm, &f, &why)) {
      errors->push_back(why);
      return false;
    }
  }
  return true;
}

// Writes nothing to disk: an empty `problem` means the copy fits its image, and what later steps
// need is left in renames_, forced_ and force_.
void RestoreLedgers::Check(bool force, std::vector<std::string>* refusals, std::vector<std::string>* warnings) {
  force_ = force;
  for (const auto& entry : copies_) {
    const vsstream::DiskInfo& info = entry.second;
    ItemPath p = SplitItemName("\\" + info.vm + "\\" + info.name);
    if (!ItemNameFault(p).empty()) continue;  // the restore refuses the name itself
    // A full copy from the first extent needs nothing from the old image, and a copy the scan does
    // not know cannot be compared, so neither is checked.
    if (!info.copyKnown || (info.baseChangeId.empty() && info.startExtent <= 1)) continue;
    Folder& f = Load(info.vm);
    std::string image = out_.Display(RestoreOutputPath(p, true));
    std::string problem;
    if (!f.error.empty()) {
      problem = f.error + "; it says what the images of the folder hold";
    } else {
      auto held = f.state.images.find(info.name);
      auto mark = f.state.changing.find(info.name);
      // With base C1 and start extent 500, the image must be recorded with change id "" and base
      // C1, as a cut first part leaves it. With base C1 from the first extent, the image must hold
      // change id C1 itself.
      bool wantsIncomplete = info.startExtent > 1;
      std::string what = stream_ + " holds " + DescribeDiskCopy(info) + " of disk \"" + info.name + "\"";
      // An older name is looked for only when the disk has neither record nor mark under its own
      // name; otherwise its own image decides.
      const std::string renamed = held == f.state.images.end() && mark == f.state.changing.end() && !wantsIncomplete
                                      ? EarlierName(info, f)
                                      : "";
      const ChangeMark now = MarkOf(info.vm, info.name);
      const bool marked = mark != f.state.changing.end();
      // Such a mark is left from a Save that ended between its two rounds; it is passed over and
      // the image is judged by its record.
      const bool markDone = marked && held != f.state.images.end() && MarkDone(mark->second, held->second);
      if (marked && SameCopy(mark->second, now)) {
        // The copy that marked it, again: it completes the image.
      } else if (marked && !markDone) {
        problem = what + ", but " + image + " is being changed by " + mark->second.stream +
                  " (a restore of it did not end, so the image holds no whole state); restore " + mark->second.stream +
                  " again to complete it, or a full copy of the disk";
      } else if (!renamed.empty()) {
        renames_.push_back({info.vm, renamed, info.name});
      } else if (held == f.state.images.end()) {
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
    // Makes Record leave the change id empty even when this copy is read to its end.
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
  // In the other cases the change id stays empty, so a later Check refuses changes that need a
  // whole base in this image.
  if (known) s.changeId = done->second;
  Folder& f = Load(vm);
  f.state.images[disk] = s;
  // One the restore did not finish keeps its mark, so only its copy again
  // completes it; the marks of whole images go only once every folder's
  // final record is written (Save).
  if (whole) doneMarks_.push_back({vm, disk});
  f.changed = true;
}

bool RestoreLedgers::SetMark(const std::string& vm, const std::string& disk, std::string* why) {
  Folder& f = Load(vm);
  // Refuses even under force: the state in memory is empty after a failed read, so saving a mark
  // would replace the file and lose what it says of the other images.
  if (!f.error.empty()) {
    *why = f.error + "; it says what the images of the folder hold";
    return false;
  }
  const ChangeMark now = MarkOf(vm, disk);
  auto mark = f.state.changing.find(disk);
  auto held = f.state.images.find(disk);
  const bool done =
      mark != f.state.changing.end() && held != f.state.images.end() && MarkDone(mark->second, held->second);
  // Another copy's unfinished mark may be replaced only when its record is already final, this is
  // the same copy, a full copy overwrites the image, or force is set.
  if (mark != f.state.changing.end() && !done && !SameCopy(mark->second, now) && !ReplacesWhole(vm, disk) && !force_) {
    *why = out_.Display(RestoreOutputPath(SplitItemName("\\" + vm + "\\" + disk), true)) + " is being changed by " +
           mark->second.stream + " (a restore of it did not end); restore " + mark->second.stream +
           " again to complete it, or a full copy of the disk";
    return false;
  }
  f.state.changing[disk] = now;
  f.changed = true;
  return true;
}

bool RestoreLedgers::MarkChanging(const std::string& vm, const std::string& disk, std::string* why) {
  std::map<std::string, std::string> failed;
  MarkChangingAll({{vm, disk}}, &failed);
  if (failed.empty()) return true;
  *why = failed.begin()->second;
  return false;
}

// Sets the marks in memory first, then saves each folder once: three disks in one VM folder and
// one in another take two file writes, not four.
void RestoreLedgers::MarkChangingAll(const std::vector<std::pair<std::string, std::string>>& images,
                                     std::map<std::string, std::string>* failed) {
  std::map<std::string, std::vector<std::string>> byFolder;
  std::map<std::string, ChangeMark> previous;  // marks of earlier restores, kept when a save fails
  for (const auto& image : images) {
    const std::string key = Key(image.first, image.second);
    // Already on disk from an earlier call of this restore.
    if (marked_.count(key)) continue;
    const RestoreState& held = Load(image.first).state;
    auto old = held.changing.find(image.second);
    // Copied before SetMark overwrites it, so that a failed save can put it back.
    if (old != held.changing.end()) previous[key] = old->second;
    std::string why;
    if (!SetMark(image.first, image.second, &why)) {
      (*failed)[key] = why;
      continue;
    }
    byFolder[image.first].push_back(image.second);
  }
  for (const auto& folder : byFolder) {
    Folder& f = Load(folder.first);
    std::string why;
    const bool saved = SaveFolder(folder.first, &f, &why);
    for (const std::string& disk : folder.second) {
      if (saved) {
        marked_[Key(folder.first, disk)] = true;
      } else {
        auto old = previous.find(Key(folder.first, disk));
        if (old == previous.end()) {
          // Undoes the mark in memory; otherwise a later save of the folder would call an
          // untouched image changed.
          f.state.changing.erase(disk);
        } else {
          f.state.changing[disk] = old->second;
        }
        (*failed)[Key(folder.first, disk)] =
            why + " (the mark that the image is being changed; nothing was written into it)";
      }
    }
  }
}

// The order makes the replacement atomic: the text is synced under the temporary name before the
// rename, so a crash leaves the old record or the new one, not a torn file. `changed` is cleared
// only on success.
bool RestoreLedgers::SaveFolder(const std::string& vm, Folder* f, std::string* why) {
  std::string display = out_.Display(JoinPath(vm, kRestoreStateName));
  std::string text = FormatRestoreState(f->state);
  ScopedFd dir = out_.OpenFolder(vm, why);
  ScopedFd fd = dir.valid() ? CreateFresh(dir.get(), kTempName, display + " (its temporary file)", why) : ScopedFd();
  bool ok = fd.valid();
  if (ok && !WriteAllAt(fd.get(), 0, text.data(), text.size())) {
    ok = false;
    *why = display + ": cannot write: " + ErrnoText(errno);
  }
  // Release hands the descriptor to close, so ScopedFd does not close it again; if fsync fails,
  // close is skipped here and ScopedFd does it.
  if (ok && (fsync(fd.get()) != 0 || close(fd.Release()) != 0)) {
    ok = false;
    *why = display + ": cannot write: " + ErrnoText(errno);
  }
  if (ok) ok = MoveIntoPlace(dir.get(), kTempName, kRestoreStateName, true, display, why);
  // The rename is durable with its folder.
  if (ok && fsync(dir.get()) != 0) {
    ok = false;
    *why = display + ": cannot sync its folder: " + ErrnoText(errno);
  }
  if (!ok && dir.valid()) unlinkat(dir.get(), kTempName, 0);
  if (ok) f->changed = false;
  return ok;
}

// Does not sync the images itself, so they must be durable before this is called.
void RestoreLedgers::Save(std::vector<std::string>* errors) {
  // Two rounds, so that a kill between two folders' writes leaves every
  // image of the stream marked: restoring the stream again completes them
  // all. First the final records with the marks kept, then the marks go.
  bool saved = true;
  for (auto& entry : folders_) {
    Folder& f = entry.second;
    if (!f.changed) continue;
    std::string why;
    if (!SaveFolder(entry.first, &f, &why)) {
      errors->push_back(why + " (the record of what the images hold; restore the stream again)");
      saved = false;
    }
    f.changed = false;
    PausePoint("restore-record-first");
  }
  // After a failed record the marks stay in all folders, so the same stream is still accepted to
  // complete its images.
  if (!saved) return;
  PausePoint("restore-recorded");
  for (const auto& done : doneMarks_) {
    Folder& f = Load(done.first);
    // Images that had no mark erase nothing, so their folders are not written a second time.
    if (f.state.changing.erase(done.second) > 0) f.changed = true;
  }
  doneMarks_.clear();
  for (auto& entry : folders_) {
    Folder& f = entry.second;
    if (!f.changed) continue;
    std::string why;
    // The records are true already; a mark left behind is only one round late.
    if (!SaveFolder(entry.first, &f, &why)) errors->push_back(why + " (the marks of images being changed)");
    f.changed = false;
  }
}

}  // namespace dmhost
