// The directory walk of interfaces/DirectoryWalk.h with what a walk over a
// guest volume needs besides: each folder is entered once, the entries it
// may list are bounded, a stop is honoured between two entries, and what it
// leaves out is told to the caller instead of failing the whole walk.
//
// A folder is known by its device and inode (by its inode within one file
// system of the seam: for NTFS the MFT reference), so hard-linked folders, a
// folder linked back to its ancestor or a damaged folder tree that is not a
// tree cost each folder once, never exponentially many paths.
//
// Failure: the walk returns an error for a start that cannot be opened, a
// callback error, a stop (ECANCELED) and more entries than the bound
// (E2BIG); a folder or an entry below the start that cannot be read is
// logged, handed to `passedOver` and passed over. Nothing throws.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "interfaces/DirectoryWalk.h"

class KyEvent;
namespace volumes {
class FileSystem;
}

namespace platform {

// The default bound on the entries one walk lists: far above real guest
// volumes (a few hundred thousand files), far below what would fill the
// collect file's disk. Setting "nMaxListedEntries" of section "FileBackup".
constexpr uint64_t kDefaultMaxListedEntries = 50000000;
// The bound the settings give (0 or less: the default).
uint64_t MaxListedEntries();

struct WalkControl {
  KyEvent* stop = nullptr;  // polled before each entry; not owned
  uint64_t maxEntries = 0;  // 0: MaxListedEntries()
  // Called for each entry left out: the folder holding it (as the callback's
  // `dir`), its name and why. May be empty.
  std::function<void(const std::string& dir, const std::string& name, const std::string& why)> passedOver;
  // Whether each entry passed over gets a VSPLATFORM log line.
  bool logPassedOver = true;
  // Out: the entries reported to the callback and those passed over.
  uint64_t listed = 0;
  uint64_t leftOut = 0;
};

CZuError WalkDirectoryBelow(const std::string& root, const std::string& below, void* context, int subDirLevel,
                            WalkCallback callback, WalkControl* control);

// The same walk of the folder `inner` of an open file system (not owned),
// reported with `path` in place of `inner`.
CZuError WalkFileSystem(volumes::FileSystem* fs, const std::string& inner, const std::string& path, void* context,
                        int subDirLevel, WalkCallback callback, WalkControl* control);

}  // namespace platform
