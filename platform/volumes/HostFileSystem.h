// The file-system seam over a folder of the host: the guest volumes that a
// VM folder declares as folders, and the restore side's view of a tree.
//
// Every name is opened relative to the folder it lies in (openat with
// O_NOFOLLOW), starting from the root opened once, so neither a link nor a
// rename on the way can lead out of the root. Files are opened only after
// they were seen to be regular files, without blocking, and checked again
// once open.
#pragma once

#include <memory>
#include <string>

#include "platform/volumes/FileSystem.h"

namespace volumes {

class HostFileSystem : public FileSystem {
 public:
  // Opens the folder `root` (links in `root` itself are followed: it is the
  // caller's, not the data's); null with `error` when it is not a folder.
  static std::unique_ptr<HostFileSystem> Open(const std::string& root, std::string* error);
  ~HostFileSystem() override;
  HostFileSystem(const HostFileSystem&) = delete;
  HostFileSystem& operator=(const HostFileSystem&) = delete;

  std::string Describe() const override { return root_; }
  bool Stat(const std::string& path, FileAttributes* attributes, std::string* error) override;
  bool ListDirectory(const std::string& path, std::vector<DirectoryEntry>* entries, std::string* error) override;
  std::unique_ptr<FileReader> OpenFile(const std::string& path, std::string* error) override;
  bool ReadLink(const std::string& path, std::string* target, std::string* error) override;

 private:
  HostFileSystem(int rootFd, std::string root) : rootFd_(rootFd), root_(std::move(root)) {}
  class Located;
  [[nodiscard]] bool Locate(const std::string& path, Located* located, std::string* error);

  int rootFd_;
  std::string root_;
};

}  // namespace volumes
