// Opening one entry below a volume's mount folder without ever leaving it:
// the path is taken component by component with openat and O_NOFOLLOW, so
// neither a link on the way nor the entry itself is followed.
#pragma once

#include <sys/stat.h>

#include <string>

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
  int fd = -1;             // regular files only; the caller closes it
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

  // Lets go of the folder kept open: the next list may name the same path
  // for a folder that has been replaced since.
  void Forget();

 private:
  std::string folderKey_;  // root and the folders below it of folderFd_
  int folderFd_ = -1;
};

}  // namespace filebackup
