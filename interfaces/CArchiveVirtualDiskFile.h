// The virtual disk block reader: reads one virtual disk of a mounted VM as
// fixed-size extents numbered from 1.
//
// Extent N covers bytes [(N-1)*size, N*size) of the disk; the last extent of
// a disk whose size is not a multiple of the extent size is short. The size
// is 1 MiB unless setting "nExtentSize" of section "VirtualDisk" says
// otherwise (a multiple of 4096 from 4096 to 64 MiB). The disk may be a raw
// image or a VMDK (text descriptor with flat, VMFS, zero or hosted sparse
// extents, or a monolithic sparse file); see docs/disk-formats.md.
//
// A guest volume is read the same way: a path "<disk path>#p<N>" (the mount
// path of partition N, docs/volumes.md), or "\\?\Volume{GUID}" as the
// file-mount information names it (the service is asked for its mount
// path), opens that partition's byte range of its disk as the disk to read;
// its allocated ranges are the disk's inside the range. Setting
// "bUsedBlocksOnly" of section "VirtualDisk" (default false) also leaves out
// the blocks an ext2/3/4 volume's block bitmaps mark free.
//
// GetNextBlock returns only extents that hold data, reading each with one
// pass into the caller's buffer. With a previous change id set, an extent
// whose content equals what that id recorded comes back empty (size 0), and
// an extent that held data then but none now comes back as zeros of full
// length. What was read is recorded under the disk's current change id (from
// the VM information service's mount context) when the disk is closed.
//
// Every failure is a CZuError with a text naming the file and the offset;
// the end of the disk is the error IsErrorEOF accepts (family
// kVirtualServer, code 10002). Nothing throws. One thread per object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "interfaces/CAutoMemory.h"
#include "interfaces/CZuError.h"

class IVMInfo;
struct MountCtx;

// Plain numbers from the reader and the service. The local block reader only
// logs them: the image's own metadata says how to read it.
enum ProductType_t : int32_t {};
enum DiskType_t : int32_t {};

class CArchiveVirtualDiskFile {
 public:
  struct Context_t {
    uint64_t nExtent = 0;      // number of the extent most recently read
    uint64_t nExtentSize = 0;  // set by GetFirstBlock
  };

  static constexpr int kErrorEndOfDisk = 10002;  // family CZuError::kVirtualServer

  explicit CArchiveVirtualDiskFile(ProductType_t productType);
  ~CArchiveVirtualDiskFile();  // closes the disk when still open
  CArchiveVirtualDiskFile(const CArchiveVirtualDiskFile&) = delete;
  CArchiveVirtualDiskFile& operator=(const CArchiveVirtualDiskFile&) = delete;

  // The mount the disk belongs to. `ctx` (not owned, must outlive Open)
  // supplies the disks' current change ids; `vmMountPath` resolves relative
  // disk paths. The service answers which volume a volume GUID path names;
  // the restore context is not used locally.
  void SetVMInfo(IVMInfo* vmInfo, char const* vmName, char const* vmMountPath, MountCtx* ctx, void* restoreCtx);
  // The change id of the copy this read is relative to; call before Open.
  void SetChangeId(std::string const& previousChangeId);

  CZuError Open(std::string const& path, DiskType_t diskType);
  // Records the change state (when the disk has a current change id) and
  // releases the disk. Safe to call twice.
  CZuError Close();

  // The first min(size, disk size) bytes; sets ctx.nExtentSize and leaves
  // ctx.nExtent alone.
  CZuError GetFirstBlock(CAutoMemory<char>& buffer, unsigned long size, Context_t& ctx);
  // Exactly the number of extents GetNextBlock returns in a full pass from a
  // fresh context. 0 when not open.
  unsigned long long GetAllocatedExtentCount();
  // The next extent to send after ctx.nExtent; sets `number` and ctx.nExtent
  // to it. `bits` is cleared. The end-of-disk error after the last one.
  CZuError GetNextBlock(CAutoMemory<char>& buffer, unsigned long long& number, std::vector<bool>& bits, Context_t& ctx);
  // Extent `number` whatever its allocation (zeros where there is no data);
  // sets ctx.nExtent. Extent 0 or one past the end is an error.
  CZuError ReadBlock(CAutoMemory<char>& buffer, unsigned long long number, std::vector<bool>& bits, Context_t& ctx);

  static bool IsErrorEOF(CZuError const& error);

 private:
  class Impl;
  template <typename Body>
  CZuError Guarded(const char* operation, Body body);
  std::unique_ptr<Impl> impl_;
};
