/*
 * Gives finished temporary outputs their own names by a rename inside their folder, or removes
 * them. Stage renames at once through Place, or queues the output when holding. Publish and
 * Discard both walk the queue with ForEachHeld, which reopens folders and empties the queue at its
 * end, so the Discard in the destructor finds nothing to do after a Publish.
 */
#include "host/restore/TempOutputs.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "host/restore/OutputFolder.h"
#include "host/restore/RestoreNames.h"
#include "host/util/FileUtil.h"

namespace dmhost {

// A rename would silently replace a fifo or a device node, so those are refused here. A link is
// allowed because the rename replaces the link itself and leaves its target alone.
std::string FileOrLinkPlaceProblem(int dirFd, const std::string& name, const std::string& display) {
  switch (KindAt(dirFd, name)) {
    case EntryKind::kFolder:
      return display + ": is a folder";
    case EntryKind::kOther:
      return display + ": is neither a regular file, a folder nor a link";
    case EntryKind::kNone:
    case EntryKind::kFile:
    case EntryKind::kLink:
      break;
  }
  return "";
}

// The counter is raised first, so the first name uses 1. It is mutable because naming counts as
// const here.
std::string TempOutputs::NextName() const { return RestoreTempName(++serial_); }

void TempOutputs::Stage(const platform::ScopedFd& dir, StagedOutput staged, std::vector<std::string>* leftOut) {
  // While holding, neither `dir` nor `leftOut` is used: a place that cannot be taken is reported
  // at Publish.
  if (hold_) {
    held_.push_back(std::move(staged));
    return;
  }
  Place(dir.get(), staged, leftOut);
}

void TempOutputs::Place(int dir, const StagedOutput& staged, std::vector<std::string>* leftOut) {
  std::string why;
  if (staged.rule == PlaceRule::kRegularFile) {
    (void)MoveIntoPlace(dir, staged.temp, staged.name, true, staged.display, &why);  // a failure is in `why`
  } else {
    // Checked again: the place may have changed while the output was written.
    why = FileOrLinkPlaceProblem(dir, staged.name, staged.display);
    if (why.empty() && renameat(dir, staged.temp.c_str(), dir, staged.name.c_str()) != 0) {
      why = staged.display + ": cannot rename into place: " + ErrnoText(errno);
    }
  }
  // An empty `why` means the rename succeeded. Otherwise the temporary file goes, so a refused
  // output leaves no stray entry, and `placed` is not counted.
  if (!why.empty()) {
    unlinkat(dir, staged.temp.c_str(), 0);
    leftOut->push_back("item \"" + staged.item + "\" is not restored: " + why);
  } else if (staged.placed) {
    ++*staged.placed;
  }
}

void TempOutputs::ForEachHeld(const std::function<void(int dir, const std::string& why, const StagedOutput&)>& fn) {
  platform::ScopedFd dir;
  std::string open;  // the folder `dir` is
  std::string why;   // why it could not be opened, when not valid
  for (const StagedOutput& staged : held_) {
    // Outputs staged one after another in the same folder share one descriptor. A folder that
    // failed to open is tried again for its next output, since `dir` is still invalid.
    if (!dir.valid() || open != staged.folder) {
      bool missing = false;
      why.clear();
      dir = out_.OpenFolder(staged.folder, &why, &missing);
      open = staged.folder;
    }
    fn(dir.get(), why, staged);
  }
  held_.clear();
}

void TempOutputs::Publish(std::vector<std::string>* leftOut) {
  ForEachHeld([&](int dir, const std::string& why, const StagedOutput& staged) {
    if (dir < 0) {
      leftOut->push_back("item \"" + staged.item + "\" is not restored: " + why);
    } else {
      Place(dir, staged, leftOut);
    }
  });
}

void TempOutputs::Discard() {
  ForEachHeld([](int dir, const std::string&, const StagedOutput& staged) {
    if (dir >= 0) unlinkat(dir, staged.temp.c_str(), 0);
  });
}

}  // namespace dmhost
