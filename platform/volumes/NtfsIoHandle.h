// A libbfio handle whose reads come from a ByteSource, so that libfsntfs
// reads an NTFS file system where it lies inside a partition of a virtual
// disk (raw, flat, split or sparse VMDK) and never opens a file or device by
// itself. Read-only: opening it for writing fails.
#pragma once

#include <libbfio.h>

#include <memory>
#include <string>

#include "platform/volumes/ByteSource.h"

namespace volumes {

class NtfsIoHandle {
 public:
  // A handle over `source` (not owned; it must outlive the handle and any
  // clone libbfio makes of it). Null with `error` when libbfio refuses.
  static std::unique_ptr<NtfsIoHandle> Create(ByteSource* source, std::string* error);
  ~NtfsIoHandle();
  NtfsIoHandle(const NtfsIoHandle&) = delete;
  NtfsIoHandle& operator=(const NtfsIoHandle&) = delete;

  libbfio_handle_t* handle() const { return handle_; }
  // The byte source's text for the last read that failed or was cut short
  // at the volume's end ("" when none was):
  // libbfio's callbacks have no way to pass it through the library's error.
  std::string LastReadError() const { return *lastError_; }
  // Called before each request, so a text names only that request's reads.
  void ClearLastReadError() { lastError_->clear(); }

 private:
  NtfsIoHandle() = default;
  libbfio_handle_t* handle_ = nullptr;
  std::shared_ptr<std::string> lastError_;
};

}  // namespace volumes
