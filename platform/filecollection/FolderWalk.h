// A depth-first walk of one folder tree, sorted by name at each level, that
// never leaves the tree: every entry is reached with openat/fstatat relative
// to its parent's descriptor, links are read and never followed, and files
// are opened O_NOFOLLOW | O_NONBLOCK and checked to be regular after open.
//
// Memory follows the depth of the tree, the size of the folders on the
// current path and the number of folders (one visited mark each), not the
// number of files in the tree.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "interfaces/CZuError.h"

namespace filecollection {

enum class EntryKind { kFile, kFolder, kLink };

// One entry of the walk. `fd` is the open regular file (kFile) and belongs
// to the walk until the next Next call or the walk's end; -1 otherwise.
struct WalkEntry {
  std::string path;  // relative to the root, levels separated by '/'
  EntryKind kind = EntryKind::kFile;
  struct stat st = {};
  std::string linkTarget;  // kLink
  int fd = -1;
};

class FolderWalk {
 public:
  // `skipped` is told of every entry that is passed over, with why.
  explicit FolderWalk(std::function<void(const std::string& path, const std::string& why)> skipped);
  ~FolderWalk();
  FolderWalk(const FolderWalk&) = delete;
  FolderWalk& operator=(const FolderWalk&) = delete;

  // Opens the root folder, which must be a folder and not a link.
  CZuError Open(const std::string& root);
  // The next entry into *entry; false at the end (error untouched) or on a
  // failure (*error set). A folder that cannot be listed is a failure: a
  // copy that silently missed a subtree would be reported complete.
  bool Next(WalkEntry* entry, CZuError* error);

 private:
  struct Level {
    int fd = -1;
    std::string prefix;  // "" for the root, "a/b/" below it
    std::vector<std::string> names;
    size_t next = 0;
  };
  CZuError PushLevel(int fd, const std::string& prefix);
  void CloseCurrentFile();

  std::function<void(const std::string&, const std::string&)> skipped_;
  std::string root_;
  // Every folder entered, by device and inode: a folder reached again (a
  // bind mount of an ancestor or a sibling) is passed over, so the walk
  // ends and stays linear in the folders there are.
  std::set<std::pair<dev_t, ino_t>> visited_;
  std::vector<Level> levels_;
  int currentFile_ = -1;
};

}  // namespace filecollection
