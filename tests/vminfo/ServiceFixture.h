// Test helpers for the VM information service: the real libVMInfo.so loaded
// with dlopen, an owning handle on one service object, and builders for
// snapshot directories laid out as datastores.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "interfaces/IVMInfo.h"
#include "tests/support/TestSupport.h"

namespace vmtest {

// The library's entry points (loaded once per test program).
struct Library {
  CreateVMInfoObjectByJobIdFn create = nullptr;
  DeleteVMInfoObjectFn destroy = nullptr;
  static const Library& Get();
};

// One service object, freed through the library.
class Service {
 public:
  explicit Service(int32_t instanceType = 100, long long jobId = 4711);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  IVMInfo* get() const { return object_; }
  IVMInfo* operator->() const { return object_; }

 private:
  IVMInfo* object_ = nullptr;
};

// A .vmx text from "key", "value" pairs.
std::string Vmx(const std::vector<std::pair<std::string, std::string>>& entries);

void MakeRaw(const std::string& path, uint64_t size);  // sparse file of `size` bytes
// A monolithicFlat descriptor at `path` naming `extent` (relative) of
// `sectors` sectors; the extent file is created only when `createExtent`.
void MakeFlatVmdk(const std::string& path, const std::string& extent, uint64_t sectors, bool createExtent);

struct CatalogueEntry {
  std::string archiveFileId;
  std::string jobId;
  std::string dir;
};
// <section name="Snapshots"> with the entries, plus optional extra XML.
std::string SnapshotsSection(const std::vector<CatalogueEntry>& entries);
// <section name="VMInfo"> holding sFailOperation (when not empty) and `extra`.
std::string VMInfoSection(const std::string& failOperation, const std::string& extra = "");

// GUIDs used by the standard snapshot.
inline constexpr char kAlphaBios[] = "56 4d 12 34 56 78 90 ab-cd ef 12 34 56 78 90 ab";
inline constexpr char kAlphaGuid[] = "564d1234-5678-90ab-cdef-1234567890ab";
inline constexpr char kBetaVc[] = "50 2A BC DE F0 12 34 56-78 9A BC DE F0 12 34 56";
inline constexpr char kBetaGuid[] = "502abcde-f012-3456-789a-bcdef0123456";
inline constexpr char kBetaBiosGuid[] = "42000000-0000-0000-0000-000000000001";

// Writes the standard snapshot into `dir`:
//  vm-alpha: uuid.bios kAlphaBios, "alpha"; scsi0:0 alpha.vmdk (flat, 2048
//    sectors), scsi0:1 gone.vmdk present FALSE, sata0:0 data.raw (3 MiB),
//    ide1:0 an ISO as cdrom-image; alpha.nvram/.vmsd/.vmxf, two logs.
//  vm-beta: vc.uuid kBetaVc and a uuid.bios (vc.uuid wins), "beta";
//    nvme0:0 beta.raw (1 MiB), ide0:0 boot.raw (64 KiB); beta.nvram.
void WriteStandardSnapshot(const std::string& dir);

// A machine with the standard snapshot as archive file 3 (job 5123) and
// `extraSections` added to the settings.
class StandardMachine {
 public:
  explicit StandardMachine(const std::string& extraSections = "");
  testsupport::TestMachine& machine() { return machine_; }
  std::string snapshotDir() const { return machine_.root() + "/snap3"; }
  std::string log() const { return machine_.Log("VMINFO"); }
  // Rewrites the settings: catalogue plus `extraSections`.
  void Reload(const std::string& extraSections);

 private:
  testsupport::TestMachine machine_;
};

// True when `text` has the `shape`, where each '#' stands for one lowercase
// hex digit and every other character for itself.
bool HasShape(const std::string& text, const std::string& shape);
inline constexpr char kChangeIdShape[] = "cid-################################";
inline constexpr char kGuidShape[] = "########-####-####-####-############";

// A snapshot mount context for archive files `ids`.
MountCtx SnapCtx(const std::vector<uint64_t>& ids);
// A VM mount context for `guid` (kind 0 full, 1 file-level).
MountCtx VMCtx(const std::string& guid, int32_t kind = 0);

}  // namespace vmtest
