// Test harness for dmhost: runs the built program as a subprocess, builds
// small snapshot folders (raw, VMDK flat and VMDK sparse disks made with
// qemu-img) and compares restores with their sources.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace hosttest {

struct RunResult {
  int exitCode = -1;  // -1: did not exit normally
  std::string out;
  std::string err;
};

std::string DmhostPath();
// Runs dmhost with `args`, feeding `input` on standard input.
RunResult Dmhost(const std::vector<std::string>& args, const std::string& input = "");

// A resource limit set in the child before dmhost starts (setrlimit).
struct Limit {
  int resource;  // RLIMIT_AS, RLIMIT_NOFILE, ...
  uint64_t soft;
  uint64_t hard;
};
// Runs dmhost with `args` under `limits`, standard input empty.
RunResult DmhostLimited(const std::vector<Limit>& limits, const std::vector<std::string>& args);

// Starts dmhost without waiting; Wait collects it.
class RunningDmhost {
 public:
  explicit RunningDmhost(const std::vector<std::string>& args);
  ~RunningDmhost();
  pid_t pid() const { return pid_; }
  RunResult Wait();

 private:
  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
};

bool HaveQemu();

// True while process `pid` has `path` open.
bool HasOpen(pid_t pid, const std::string& path);

enum class DiskKind { kRaw, kVmdkFlat, kVmdkSparse };
const char* DiskKindName(DiskKind kind);

// What a test disk holds: extents (numbered from 1, of `extentSize`) with
// pseudo-random data, allocated extents of zeros, the rest unallocated.
struct DiskLayout {
  uint64_t extentSize = 65536;
  uint64_t extents = 32;
  std::vector<uint64_t> data;    // extent numbers with data
  std::vector<uint64_t> zeroed;  // allocated, all zero
};

struct TestDisk {
  DiskKind kind = DiskKind::kRaw;
  std::string name;      // as in the .vmx
  std::string path;      // the file the .vmx names
  std::string dataPath;  // raw bytes of the disk ("" for sparse)
  uint64_t size = 0;
  uint64_t extentSize = 0;
};

struct TestVM {
  std::string guid;
  std::string folder;
  std::vector<std::string> configFiles;
  std::vector<TestDisk> disks;
};

// A VM folder below `snapshotDir` named `folder`, GUID `guid`, with .vmx,
// .nvram and .vmsd and one disk per entry of `disks`.
TestVM MakeVM(const std::string& snapshotDir, const std::string& folder, const std::string& guid,
              const std::vector<std::pair<DiskKind, DiskLayout>>& disks);

// Changes one disk extent: new data (seed), new data that compresses well
// (lines of text), zeros, or unallocated.
enum class Change { kNewData, kText, kZeros, kDiscard };
void ChangeExtent(const TestDisk& disk, uint64_t extent, Change change, uint64_t seed);

// The VM takes a snapshot of its own: a hosted sparse delta disk
// "<disk>-000001.vmdk" on top of disk `index` (qemu-img create -b), with new
// data in `extents`; the .vmx then names the delta, and so does the disk.
void AddDelta(TestVM* vm, size_t index, const std::vector<uint64_t>& extents, uint64_t seed);

// The disk's contents as raw bytes (qemu-img convert for sparse disks).
std::string DiskBytes(const TestDisk& disk, const std::string& scratchDir);

// "" when the restore of `vm` under `restoreDir` equals the source (every
// configuration file, every disk image byte for byte and of full size).
std::string CompareVM(const TestVM& vm, const std::string& restoreDir, const std::string& scratchDir);

// Bytes the file occupies on disk.
uint64_t Allocated(const std::string& path);

// One item line of `dmhost list`.
struct ListedItem {
  std::string ending;
  uint64_t size = 0;
  uint64_t data = 0;
  uint64_t stored = 0;  // the data as stored: `data` unless the stream is compressed
  uint64_t holes = 0;
  std::string name;
};
std::vector<ListedItem> ParseList(const std::string& listOutput);

// Lines of `text` that contain `needle`.
std::vector<std::string> LinesWith(const std::string& text, const std::string& needle);

}  // namespace hosttest
