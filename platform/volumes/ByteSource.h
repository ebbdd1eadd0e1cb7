// Where the volume code gets its bytes: a disk, or a byte range of one.
//
// The partition-table parser, the file-system probes and the file systems
// read only through this narrow seam, so the same code runs over a raw image
// file, the platform's virtual disk reader (sparse, split, flat VMDKs; see
// ImageByteSource.h) or a fuzzer's buffer. Callers bound every read by Size()
// before asking; a source reports a read outside its size, a short read or an
// I/O failure as false with a text naming what failed and where. Nothing
// throws. One thread per object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace volumes {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Bytes the source holds; fixed for the object's life.
  virtual uint64_t Size() const = 0;
  // Reads exactly `length` bytes at `offset` into `buffer`; holes read as
  // zeros. False (with `error` set) when [offset, offset + length) is not
  // inside Size() or the bytes cannot be had.
  virtual bool Read(uint64_t offset, void* buffer, size_t length, std::string* error) = 0;
  // What the source is, for error texts ("disk.vmdk", "disk.vmdk#p2").
  virtual std::string Name() const = 0;
};

// True when [offset, offset + length) lies inside a source of `size` bytes,
// with the addition checked.
inline bool RangeInside(uint64_t offset, uint64_t length, uint64_t size) {
  return offset <= size && length <= size - offset;
}

// Bytes [start, start + length) of another source (not owned; must outlive
// this one), e.g. one partition of a disk. The range is checked against the
// parent's size at construction: a range that does not fit is cut to the
// parent's end (Size() tells what remains).
class RangeByteSource : public ByteSource {
 public:
  RangeByteSource(ByteSource* parent, uint64_t start, uint64_t length, std::string name);
  uint64_t Size() const override { return length_; }
  bool Read(uint64_t offset, void* buffer, size_t length, std::string* error) override;
  std::string Name() const override { return name_; }
  uint64_t start() const { return start_; }

 private:
  ByteSource* parent_;
  uint64_t start_;
  uint64_t length_;
  std::string name_;
};

// A buffer the object owns (tests, the fuzzer).
class MemoryByteSource : public ByteSource {
 public:
  MemoryByteSource(std::vector<uint8_t> bytes, std::string name);
  uint64_t Size() const override { return bytes_.size(); }
  bool Read(uint64_t offset, void* buffer, size_t length, std::string* error) override;
  std::string Name() const override { return name_; }

 private:
  std::vector<uint8_t> bytes_;
  std::string name_;
};

// A raw image file on the host, opened read-only as a regular file without
// following a link and without blocking. Open returns null with `error`
// saying why when the path is missing, a link, not a regular file or
// unreadable.
class FileByteSource : public ByteSource {
 public:
  static std::unique_ptr<FileByteSource> Open(const std::string& path, std::string* error);
  ~FileByteSource() override;
  FileByteSource(const FileByteSource&) = delete;
  FileByteSource& operator=(const FileByteSource&) = delete;
  uint64_t Size() const override { return size_; }
  bool Read(uint64_t offset, void* buffer, size_t length, std::string* error) override;
  std::string Name() const override { return path_; }

 private:
  FileByteSource(int fd, uint64_t size, std::string path) : fd_(fd), size_(size), path_(std::move(path)) {}
  int fd_;
  uint64_t size_;
  std::string path_;
};

}  // namespace volumes
