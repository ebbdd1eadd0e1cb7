// Small file-system helpers of the host. Failures are reported as false
// with `error` saying what and where ("<path>: <reason>"); nothing throws.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "interfaces/PathTests.h"

namespace dmhost {

// strerror text of an errno value.
std::string ErrnoText(int err);

using platform::IsDirectory;
using platform::IsRegularFile;
using platform::PathExists;
// Creates `path` and its missing parents (mode 0755 / 0700 for `privateDir`).
bool MakeDirs(const std::string& path, std::string* error, bool privateDir = false);
// Whole contents of a file, refusing files larger than `maxBytes`.
bool ReadWholeFile(const std::string& path, std::string* text, std::string* error, uint64_t maxBytes = 64u << 20);
// Writes all `size` bytes at `offset` of `fd` (pwrite, EINTR retried);
// false with errno set (ENOSPC for a write that made no progress).
bool WriteAllAt(int fd, uint64_t offset, const char* data, size_t size);
// Reads all `size` bytes at `offset` of `fd` (pread, EINTR retried); false
// with *why "was cut while read" at an early end, else errno's text.
bool ReadAllAt(int fd, uint64_t offset, char* data, size_t size, std::string* why);

// Writes `text` to a new temporary file beside `path` and renames it over.
bool WriteWholeFile(const std::string& path, const std::string& text, std::string* error);
// Removes a file or a folder with everything in it; true when it is gone.
bool RemoveTree(const std::string& path, std::string* error);

// A folder a command is about to make for its job (the logs beside a
// stream): removed again, with all it then holds, when the command ends
// before Keep, as a refused command line or input does, so a run that did
// nothing leaves nothing. A folder that existed before is never removed,
// nor one the user named (its logs may say why the command was refused):
// give "" for those.
class FolderForJob {
 public:
  explicit FolderForJob(const std::string& path) : path_(path), existed_(PathExists(path)) {}
  ~FolderForJob();
  FolderForJob(const FolderForJob&) = delete;
  FolderForJob& operator=(const FolderForJob&) = delete;
  void Keep() { kept_ = true; }

 private:
  std::string path_;
  bool existed_;
  bool kept_ = false;
};
// Names in a folder, sorted, without "." and "..".
bool ListFolder(const std::string& path, std::vector<std::string>* names, std::string* error);

// An absolute form of `path` (relative to the current folder), with
// repeated and trailing slashes removed; no symbolic link is resolved.
std::string AbsolutePath(const std::string& path);
std::string DirName(const std::string& path);
std::string BaseName(const std::string& path);
std::string JoinPath(const std::string& dir, const std::string& name);

// The folder of the running dmhost binary.
std::string ExecutableDir();
// Where the plug-in is looked for: <dir of dmhost>/../lib/libVSDataReaders.so.
std::string PluginPath();
// A library of the package by file name, found the same way.
std::string PackageLibraryPath(const std::string& file);
// Default change-id state folder: $XDG_STATE_HOME/dmhost/changeids, else
// ~/.local/state/dmhost/changeids.
std::string DefaultStateDir();

}  // namespace dmhost
