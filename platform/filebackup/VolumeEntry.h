// Opening one entry below a volume's mount folder without ever leaving it:
// the path is taken component by component with openat and O_NOFOLLOW, so
// neither a link on the way nor the entry itself is followed. A mount path
// "<disk>#p<N>" (platform/volumes/VolumePath.h) is a file system inside a
// partition, read through the file-system seam with the same rules.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/volumes/FileSystem.h"

namespace filebackup {

enum class EntryState {
  kReady,        // st holds the entry; fd is open for a regular file
  kOutside,      // "." or ".." components: the path would leave the volume
  kVanished,     // the entry or a folder on the way is gone
  kUnreachable,  // a link or a non-folder on the way, or a folder that cannot be opened
  kSpecial,      // a socket, device or FIFO
  kUnreadable,   // a file or link that cannot be opened or read
};

struct VolumeEntry {
  EntryState state = EntryState::kVanished;
  struct stat st = {};
  int fd = -1;  // regular files of a host folder; the caller closes it
  // Regular files of a partition volume; valid while the opener that gave
  // it keeps that volume (until its next Open of another volume or Forget).
  std::unique_ptr<volumes::FileReader> reader;
  std::string linkTarget;  // links only
  std::string why;         // for the log when not kReady
};

// Opens entries one after the other, keeping the folder of the last one
// open: a listed folder's entries come one after another, so each costs
// one look-up instead of one per component.
class VolumeOpener {
 public:
  VolumeOpener() = default;
  ~VolumeOpener();
  VolumeOpener(const VolumeOpener&) = delete;
  VolumeOpener& operator=(const VolumeOpener&) = delete;

  // `relative` is the path below `root` ("" or "/" for the root itself);
  // one final "/" and doubled "/" are allowed.
  VolumeEntry Open(const std::string& root, const std::string& relative);

  // Lets go of the folder (or partition volume) kept open: the next list may
  // name the same path for one that has been replaced since. No reader of
  // an entry it gave may be in use any more.
  void Forget();

 private:
  VolumeEntry OpenInPartition(const std::string& root, const std::vector<std::string>& parts);

  std::string volumeRoot_;  // the partition mount path of volume_
  std::unique_ptr<volumes::FileSystem> volume_;
  std::string folderKey_;  // root and the folders below it of folderFd_
  int folderFd_ = -1;
};

}  // namespace filebackup
