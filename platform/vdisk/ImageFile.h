// One file of a disk image, opened read-only.
//
// Every failure comes back as false with a text naming the file and the
// offset. A read that ends early (the file shrank or was cut) is an error,
// never a short result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace vdisk {

class ImageFile {
 public:
  ImageFile() = default;
  ~ImageFile();
  ImageFile(const ImageFile&) = delete;
  ImageFile& operator=(const ImageFile&) = delete;

  // Opens `path`, which must resolve inside the folder `root` and be a
  // regular file (platform/util/ConfinedFiles.h), and learns its size.
  [[nodiscard]] bool Open(const std::string& root, const std::string& path, std::string* error);

  const std::string& path() const { return path_; }
  uint64_t size() const { return size_; }
  // Device and inode: the same file under two names has the same identity.
  std::pair<uint64_t, uint64_t> identity() const { return identity_; }

  // Whether the file holds data at `offset`, and for how many bytes from
  // there (at most `max`) that stays so. Past the end of the file is a hole.
  // Files whose file system cannot tell holes hold data everywhere.
  [[nodiscard]] bool Status(uint64_t offset, uint64_t max, uint64_t* length, bool* allocated, std::string* error);

  // Reads exactly `length` bytes at `offset`.
  [[nodiscard]] bool ReadAt(uint64_t offset, char* buffer, size_t length, std::string* error);

 private:
  std::string path_;
  uint64_t size_ = 0;
  std::pair<uint64_t, uint64_t> identity_;
  int fd_ = -1;
  // Whether reads hint the kernel to read ahead (not for files in memory).
  bool hintAhead_ = true;
  // End of the region already handed to the kernel for reading ahead.
  uint64_t hinted_ = 0;
  // Asks the kernel to read the data regions beyond the next hole.
  void Prefetch(uint64_t from);
};

}  // namespace vdisk
