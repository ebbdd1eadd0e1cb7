// The folder a restore writes into, reached only through descriptors: every
// folder below it is opened one component at a time relative to its parent
// with O_NOFOLLOW, and every file relative to its folder's descriptor, so a
// symbolic link planted anywhere below the root is refused, never followed.
// Files are opened O_NONBLOCK and must be regular, so a FIFO or device in
// the way cannot block or receive the restore.
//
// The root itself is the caller's path: links in it are followed except as
// its last component. The root is locked (flock) while open, so a second
// restore into the same folder refuses at once instead of mixing its files
// with the first's. Failures return false or -1 with "<path>: <reason>" in
// *error; nothing throws.
#pragma once

#include <string>
#include <vector>

#include "host/util/ScopedFd.h"

namespace dmhost {

class OutputFolder {
 public:
  // Creates `root` when missing, opens and locks it.
  bool Open(const std::string& root, std::string* error);

  // "<root>/<rel>", for messages.
  std::string Display(const std::string& rel) const;

  // Opens the folder `rel` ("vm/sub", "" for the root), creating missing
  // components; -1 when a component is a link or not a folder.
  ScopedFd OpenFolder(const std::string& rel, std::string* error) const;
  // The same without creating anything: -1 with *missing set when a
  // component does not exist.
  ScopedFd OpenFolder(const std::string& rel, std::string* error, bool* missing) const;

  // From now on the folders OpenFolder creates are added to *created
  // ("vm/sub"), each after the folder it is in; null stops that.
  void NoteCreatedFolders(std::vector<std::string>* created) { created_ = created; }
  // Removes those of `rels` that are empty, deepest first; one that holds
  // anything, or is no longer a folder, stays.
  void RemoveEmptyFolders(const std::vector<std::string>& rels) const;

  // Makes everything written on the root's file system durable (syncfs):
  // one call for all of a restore's images instead of one per file.
  [[nodiscard]] bool SyncFileSystem(std::string* error) const;

 private:
  ScopedFd fd_;
  std::string root_;
  std::vector<std::string>* created_ = nullptr;
};

// What is at `name` in the folder `dirFd`, links not followed.
enum class EntryKind { kNone, kFile, kLink, kFolder, kOther };
EntryKind KindAt(int dirFd, const std::string& name);

// Opens the existing regular file `name` for reading and writing; -1 with
// *missing set when there is none, -1 with the reason for a link or
// anything else. `display` names it in messages.
ScopedFd OpenExistingFile(int dirFd, const std::string& name, const std::string& display, bool* missing,
                          std::string* error);

// Creates `name` afresh (O_EXCL) for writing. A file or link already there
// is removed first: callers pass names only they create (RestoreTempName),
// so anything there is left from a stopped run or planted.
ScopedFd CreateFresh(int dirFd, const std::string& name, const std::string& display, std::string* error);

// Renames `from` to `to` within the folder. `replace` false refuses when
// `to` exists; true replaces a regular file only (never a link or folder).
bool MoveIntoPlace(int dirFd, const std::string& from, const std::string& to, bool replace, const std::string& display,
                   std::string* error);

}  // namespace dmhost
