// A libntfs-3g device whose reads come from a ByteSource, so that the
// library reads an NTFS file system where it lies inside a partition of a
// virtual disk (raw, flat, split or sparse VMDK) and never opens a file or a
// block device by itself. Read-only: opening it for writing, and every
// write, fail with EROFS. A read that reaches outside the source or that the
// source cannot serve fails with EIO; the source's text is kept
// (LastReadError), since the library's errors carry only an errno.
//
// Used only inside an NtfsCall (NtfsLibrary.h). The object owns the device
// until the volume mounted on it takes it (ntfs_umount frees it).
#pragma once

#include <memory>
#include <string>

#include "platform/volumes/ByteSource.h"

struct ntfs_device;

namespace volumes {

class NtfsDevice {
 public:
  // A device over `source` (not owned; it must outlive the device). Null
  // with `error` when the library cannot make one.
  static std::unique_ptr<NtfsDevice> Create(ByteSource* source, std::string* error);
  ~NtfsDevice();
  NtfsDevice(const NtfsDevice&) = delete;
  NtfsDevice& operator=(const NtfsDevice&) = delete;

  ntfs_device* device() const { return device_; }
  // The mounted volume owns the device from now on.
  void HandedOver() { device_ = nullptr; }
  // The byte source's text for the last read that failed ("" when none).
  const std::string& LastReadError() const;
  // Called before each request, so a text names only that request's reads.
  void ClearLastReadError();

  struct State;

 private:
  NtfsDevice() = default;
  ntfs_device* device_ = nullptr;
  std::unique_ptr<State> state_;
};

}  // namespace volumes
