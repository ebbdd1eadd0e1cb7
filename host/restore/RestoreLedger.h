// What each disk image of a restore folder holds, so that a restore is exact
// or refused: a full copy replaces an image whole, the changes since a base
// apply only onto an image that holds that base, and the rest of a stopped
// copy (a copy from a start extent) only onto the image its first part left
// incomplete.
//
// Each VM folder keeps the record of its images in ".dmhost-restore-state"
// (a text file, format in docs/host.md): per image the change id it holds
// ("" when it holds no whole state: cut, stopped or forced), the base of the
// copy that wrote it and that stream's path. The file is read and written
// relative to the VM folder's descriptor without following links, written
// under a temporary name, synced and renamed into place. Nothing throws.
//
// The record never says more than the images hold, whenever the restore
// ends, SIGKILL included: before the first write into an image of an
// earlier restore (in place, or a new image renamed over it) its record says
// "being changed by stream S" (MarkChanging, synced), and the final record,
// which drops the mark, is written only after the images are durable. An
// image marked as being changed takes no stream but S again, which
// completes it, or a full copy; `force` passes that too.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "host/restore/OutputFolder.h"
#include "host/restore/RestoreStateText.h"
#include "platform/stream/Records.h"

namespace dmhost {

extern const char kRestoreStateName[];  // ".dmhost-restore-state"

// The restore's view of every VM folder it writes. `copies` (by
// "<vm>\<disk>", from the scan before the restore) says what the stream's
// copy of each disk is.
class RestoreLedgers {
 public:
  // `targets` (by "<vm>\<disk>", from the scan; may be null) gives the
  // change id each disk's copy leads to, from its disk-completed notice.
  RestoreLedgers(const OutputFolder& out, const std::string& streamPath,
                 const std::map<std::string, vsstream::DiskInfo>& copies,
                 const std::map<std::string, std::string>* targets = nullptr);

  // Before anything is written: every disk the stream copies against what
  // its image holds. Mismatches go to *refusals ("<image> holds ...; <stream>
  // is ..."); a state file that cannot be read is one too. With `force`
  // they become *warnings and the images they name are marked as holding
  // no whole state once written.
  void Check(bool force, std::vector<std::string>* refusals, std::vector<std::string>* warnings);

  // After a check without refusals, before anything is written: the image
  // of each disk Check found under the name the VM's disk had before its
  // own snapshot (the changes since change id C of "disk-000001.vmdk", whose
  // folder holds C only as the image of "disk.vmdk", the disk below it in
  // its chain) takes the disk's current name, and its record moves with it.
  // False with the reasons in *errors when an image cannot be renamed.
  bool TakeOverRenamedDisks(std::vector<std::string>* errors);

  // A full copy from the first extent: the image is replaced whole (what
  // the stream does not carry reads as zeros).
  bool ReplacesWhole(const std::string& vm, const std::string& disk) const;

  // The disk-completed notice: the disk's copy is whole in the stream.
  void NoteCompleted(const std::string& vm, const std::string& disk, const std::string& changeId);

  // After the restore: the image of the disk was written (`whole`: the
  // stream was read to its end and the image is in place) or partly.
  void Record(const std::string& vm, const std::string& disk, bool whole);

  // Before the first write into the existing image of the disk: its record
  // says it is being changed by this stream, synced to disk. False with the
  // reason when the mark cannot be written, or when the image is being
  // changed by another stream and the restore may not take it over (not a
  // full copy, not forced).
  [[nodiscard]] bool MarkChanging(const std::string& vm, const std::string& disk, std::string* why);
  // The same for many images, one write per VM folder: *failed gets
  // "<vm>\<disk>" -> why for each image whose mark was not written.
  void MarkChangingAll(const std::vector<std::pair<std::string, std::string>>& images,
                       std::map<std::string, std::string>* failed);

  // Writes each changed VM folder's state file; problems to *errors.
  void Save(std::vector<std::string>* errors);

 private:
  struct Folder {
    bool loaded = false;
    std::string error;  // the state file cannot be read
    RestoreState state;
    bool changed = false;
  };
  Folder& Load(const std::string& vm);
  [[nodiscard]] bool SaveFolder(const std::string& vm, Folder* f, std::string* why);
  ChangeMark MarkOf(const std::string& vm, const std::string& disk) const;
  // The mark in memory, with the checks of MarkChanging; not saved.
  [[nodiscard]] bool SetMark(const std::string& vm, const std::string& disk, std::string* why);
  std::string EarlierName(const vsstream::DiskInfo& info, const Folder& f) const;

  const OutputFolder& out_;
  std::string stream_;
  const std::map<std::string, vsstream::DiskInfo>& copies_;
  std::map<std::string, Folder> folders_;
  const std::map<std::string, std::string>* targets_;
  std::map<std::string, std::string> completed_;  // "<vm>\<disk>" -> change id
  std::map<std::string, bool> forced_;            // written past a mismatch
  bool force_ = false;                            // Check's `force`
  struct Rename {
    std::string vm, from, to;  // disk names
  };
  std::vector<Rename> renames_;         // images to take a disk's new name (TakeOverRenamedDisks)
  std::map<std::string, bool> marked_;  // "<vm>\<disk>" marked by this restore
  std::vector<std::pair<std::string, std::string>> doneMarks_;  // (vm, disk) recorded whole: marks to remove
};

}  // namespace dmhost
