// A libext2fs I/O manager that reads a file system's bytes through a
// ByteSource: no block device, no loop device, no mount. It is read-only:
// every write fails with EROFS, and libext2fs is never asked to write
// (the file system is opened without EXT2_FLAG_RW).
//
// libext2fs opens a channel by name; a ByteSource is handed over by
// registering it under a fresh name for exactly one open.
#pragma once

#include <ext2fs/ext2fs.h>

#include <string>

#include "platform/volumes/ByteSource.h"

namespace volumes {

io_manager ByteSourceIoManager();

// Registers `source` (not owned) for one ext2fs_open2(name(), ...) with
// ByteSourceIoManager(); the destructor drops a registration no open used.
class IoRegistration {
 public:
  explicit IoRegistration(ByteSource* source);
  ~IoRegistration();
  IoRegistration(const IoRegistration&) = delete;
  IoRegistration& operator=(const IoRegistration&) = delete;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// Opens the file system in `source` read-only through ByteSourceIoManager()
// (64-bit block numbers, no multi-mount protection check); *fs is the
// caller's to close. The libext2fs error table is set up for error_message().
errcode_t OpenReadOnly(ByteSource* source, ext2_filsys* fs);

// The text of the most recent failed read on `channel` ("" when none), which
// says more than libext2fs's error code.
std::string LastReadError(io_channel channel);

}  // namespace volumes
