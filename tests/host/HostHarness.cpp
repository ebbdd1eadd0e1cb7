/*
 * Runs dmhost as a child process and hands its exit code and both output streams to the tests,
 * builds the virtual machine folders it works on, and checks restores against them. Commands go
 * from Spawn through Drain to Reap, in that order, whether the caller waits at once or holds a
 * RunningDmhost. MakeVM describes what it wrote in a TestVM, and that record is what the later
 * steps rely on: a delta disk updates it, and CompareVM finds the source files through it. Sparse
 * disks are written and read through the qemu tools, the others with plain file calls.
 */
#include "HostHarness.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "TestSupport.h"

namespace hosttest {

namespace {

// Waits on both pipes at once: reading one to its end first could leave the child blocked on the
// other, full one. Returns when both have reached end of file, or when poll fails for a reason
// other than a signal.
void Drain(int outFd, int errFd, RunResult* r) {
  struct pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // The end of a pipe can arrive as POLLHUP without POLLIN, so it must lead to a read too;
      // that read returns 0 and closes the slot.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof(buf));
      if (n > 0) {
        (i == 0 ? r->out : r->err).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll skips a negative descriptor. The descriptor itself stays open for the caller to
        // close.
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

pid_t Spawn(const std::vector<std::string>& args, const std::string* input, int* outFd, int* errFd, int* inFd,
            const std::vector<Limit>& limits = {}) {
  int out[2], err[2], in[2];
  // Close-on-exec leaves dmhost only the dup2 copies, which don't carry the flag. If it inherited
  // the write end of its own standard input, it would never see that input end.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    // Set after the fork, so the test process keeps its own limits. Exit code 126 means a limit
    // was refused, 127 that dmhost could not be started.
    for (const Limit& l : limits) {
      struct rlimit rl = {l.soft, l.hard};
      if (setrlimit(l.resource, &rl) != 0) _exit(126);
    }
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    std::vector<std::string> argv = {DmhostPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    // execv wants a null-terminated array of pointers; these point into the strings of argv, which
    // must not change from here on.
    std::vector<char*> cargs;
    for (std::string& a : argv) cargs.push_back(&a[0]);
    cargs.push_back(nullptr);
    execv(cargs[0], cargs.data());
    _exit(127);
  }
  // The parent must drop its copies of the child's ends: while it held a write end, Drain would
  // never see end of file.
  close(out[1]);
  close(err[1]);
  close(in[0]);
  if (input != nullptr && !input->empty()) {
    ssize_t ignored = write(in[1], input->data(), input->size());
    (void)ignored;
  }
  *outFd = out[0];
  *errFd = err[0];
  *inFd = in[1];
  return pid;
}

// Gives the exit code, or -1 for a child ended by a signal, which is also what RunResult starts
// with.
int Reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A xorshift generator: the same seed and size give the same bytes. Adding 7 gives seed 0 a
// nonzero state, as a zero state would stay zero. The low bit is set in each byte (0x40 becomes
// 0x41), so no data byte is ever zero.
std::string Pattern(uint64_t seed, size_t size) {
  std::string out(size, '\0');
  uint64_t x = seed * 0x2545F4914F6CDD1DULL + 7;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<char>((x >> 24) | 1);
  }
  return out;
}

// Numbered lines of text: about a third of their size once compressed.
std::string TextPattern(uint64_t seed, size_t size) {
  std::string out;
  for (uint64_t line = 0; out.size() < size; ++line) {
    out += "line " + std::to_string(seed * 100000 + line) + " of a text file on the disk, seed " +
           std::to_string(seed) + "\n";
  }
  // The loop stops at the first whole line that reaches the size, so the last line may be cut
  // here.
  out.resize(size);
  return out;
}

// Keeps the rest of an existing file, as there is no O_TRUNC. Like the other helpers that use
// ASSERT macros, it must return void.
void WriteAt(const std::string& path, uint64_t offset, const std::string& bytes) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(bytes.size()))
      << path;
  close(fd);
}

// Empties the file before growing it, so the whole length is a hole that reads as zeros; extents
// not written later stay unallocated.
void Truncate(const std::string& path, uint64_t size) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
  close(fd);
}

// Single quotes keep spaces and backslashes in an argument intact, so an argument must not itself
// contain a single quote.
void Shell(const std::vector<std::string>& argv) {
  std::string cmd;
  for (const std::string& a : argv) cmd += "'" + a + "' ";
  cmd += ">/dev/null 2>&1";
  ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
}

std::string QemuWrite(uint64_t offset, uint64_t length, int pattern) {
  return "write -P " + std::to_string(pattern) + " " + std::to_string(offset) + " " + std::to_string(length);
}

// The sparse disk's pattern byte for extent n (qemu-io writes one byte value).
int SparsePattern(uint64_t seed) { return static_cast<int>(1 + seed % 250); }

}  // namespace

std::string DmhostPath() { return std::string(VS_BUILD_BIN_DIR) + "/dmhost"; }

RunResult Dmhost(const std::vector<std::string>& args, const std::string& input) {
  RunResult r;
  int outFd, errFd, inFd;
  pid_t pid = Spawn(args, &input, &outFd, &errFd, &inFd);
  if (pid < 0) return r;
  close(inFd);
  // Must come before Reap: a child blocked on a full pipe would never exit.
  Drain(outFd, errFd, &r);
  close(outFd);
  close(errFd);
  r.exitCode = Reap(pid);
  return r;
}

RunResult DmhostLimited(const std::vector<Limit>& limits, const std::vector<std::string>& args) {
  RunResult r;
  int outFd, errFd, inFd;
  pid_t pid = Spawn(args, nullptr, &outFd, &errFd, &inFd, limits);
  if (pid < 0) return r;
  close(inFd);
  Drain(outFd, errFd, &r);
  close(outFd);
  close(errFd);
  r.exitCode = Reap(pid);
  return r;
}

// Output stays in the pipes until Wait reads it, so a child that writes more than they hold pauses
// until then.
RunningDmhost::RunningDmhost(const std::vector<std::string>& args) {
  int inFd = -1;
  pid_ = Spawn(args, nullptr, &outFd_, &errFd_, &inFd);
  if (inFd >= 0) close(inFd);
}

RunningDmhost::~RunningDmhost() {
  if (pid_ > 0) {
    // SIGKILL also ends a stopped process, so a test that fails while dmhost is paused leaves
    // nothing behind; Wait then collects it.
    kill(pid_, SIGKILL);
    Wait();
  }
}

RunResult RunningDmhost::Wait() {
  RunResult r;
  if (pid_ <= 0) return r;
  Drain(outFd_, errFd_, &r);
  close(outFd_);
  close(errFd_);
  r.exitCode = Reap(pid_);
  // Makes a second Wait return an empty result, and keeps the destructor from signalling a process
  // id that may have been reused.
  pid_ = -1;
  return r;
}

// Compares the link targets in /proc as text, so the path must be absolute and free of symbolic
// links. A process that is gone counts as not having it open.
bool HasOpen(pid_t pid, const std::string& path) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (struct dirent* e = readdir(d)) {
    char target[4096];
    ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof(target));
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) found = true;
  }
  closedir(d);
  return found;
}

bool HaveQemu() { return system("qemu-img --version >/dev/null 2>&1 && qemu-io --version >/dev/null 2>&1") == 0; }

const char* DiskKindName(DiskKind kind) {
  switch (kind) {
    case DiskKind::kRaw:
      return "raw";
    case DiskKind::kVmdkFlat:
      return "vmdk_flat";
    case DiskKind::kVmdkSparse:
      return "vmdk_sparse";
  }
  return "?";
}

TestVM MakeVM(const std::string& snapshotDir, const std::string& folder, const std::string& guid,
              const std::vector<std::pair<DiskKind, DiskLayout>>& disks) {
  TestVM vm;
  vm.guid = guid;
  vm.folder = snapshotDir + "/" + folder;
  testsupport::MakeDirs(vm.folder);
  std::string vmx = "displayName = \"" + folder + "\"\nvc.uuid = \"" + guid + "\"\nscsi0.present = \"TRUE\"\n";
  for (size_t i = 0; i < disks.size(); ++i) {
    const DiskKind kind = disks[i].first;
    const DiskLayout& layout = disks[i].second;
    TestDisk d;
    d.kind = kind;
    d.size = layout.extents * layout.extentSize;
    d.extentSize = layout.extentSize;
    d.name = folder + "-" + std::to_string(i) + (kind == DiskKind::kRaw ? ".img" : ".vmdk");
    d.path = vm.folder + "/" + d.name;
    // Disks lie 1000 seeds apart, so Pattern gets a different seed for each extent of a VM while
    // extent numbers stay at 1000 or below.
    uint64_t seed = std::hash<std::string>()(guid) + i * 1000;
    if (kind == DiskKind::kVmdkSparse) {
      Shell({"qemu-img", "create", "-q", "-f", "vmdk", "-o", "subformat=monolithicSparse", d.path,
             std::to_string(d.size)});
      std::vector<std::string> io = {"qemu-io", "-f", "vmdk"};
      for (uint64_t n : layout.data) {
        io.push_back("-c");
        io.push_back(QemuWrite((n - 1) * layout.extentSize, layout.extentSize, SparsePattern(seed + n)));
      }
      for (uint64_t n : layout.zeroed) {
        io.push_back("-c");
        io.push_back(QemuWrite((n - 1) * layout.extentSize, layout.extentSize, 0));
      }
      io.push_back(d.path);
      // Three fixed arguments and the path make 4; only a larger count means there is a write to
      // run.
      if (io.size() > 4) Shell(io);
    } else {
      d.dataPath = kind == DiskKind::kRaw ? d.path : vm.folder + "/" + folder + "-" + std::to_string(i) + "-flat.vmdk";
      Truncate(d.dataPath, d.size);
      for (uint64_t n : layout.data)
        WriteAt(d.dataPath, (n - 1) * layout.extentSize, Pattern(seed + n, layout.extentSize));
      // Writing real zeros allocates the extent, unlike the untouched ones, though both read the
      // same.
      for (uint64_t n : layout.zeroed) {
        WriteAt(d.dataPath, (n - 1) * layout.extentSize, std::string(layout.extentSize, '\0'));
      }
      // The descriptor counts 512-byte sectors: 32 extents of 65536 bytes are 2097152 bytes, or
      // 4096 sectors.
      if (kind == DiskKind::kVmdkFlat) {
        testsupport::WriteFile(d.path,
                               "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n"
                               "createType=\"monolithicFlat\"\n\nRW " +
                                   std::to_string(d.size / 512) + " FLAT \"" + folder + "-" + std::to_string(i) +
                                   "-flat.vmdk\" 0\n");
      }
    }
    vmx += "scsi0:" + std::to_string(i) + ".present = \"TRUE\"\nscsi0:" + std::to_string(i) + ".fileName = \"" +
           d.name + "\"\n";
    vm.disks.push_back(d);
  }
  testsupport::WriteFile(vm.folder + "/" + folder + ".vmx", vmx);
  testsupport::WriteFile(vm.folder + "/" + folder + ".nvram", Pattern(std::hash<std::string>()(folder), 9000));
  testsupport::WriteFile(vm.folder + "/" + folder + ".vmsd", "snapshot.numSnapshots = \"0\"\n");
  testsupport::WriteFile(vm.folder + "/guest.log", "not sent\n");
  // The .vmx must stay first, as AddDelta takes entry 0 for it. guest.log is left out, so
  // CompareVM does not look for it.
  vm.configFiles = {folder + ".vmx", folder + ".nvram", folder + ".vmsd"};
  return vm;
}

void ChangeExtent(const TestDisk& disk, uint64_t extent, Change change, uint64_t seed) {
  // Extents count from 1: extent 3 of 65536 bytes starts at 131072.
  uint64_t offset = (extent - 1) * disk.extentSize;
  if (disk.kind == DiskKind::kVmdkSparse) {
    ASSERT_NE(change, Change::kDiscard) << "sparse test disks are changed by writes only";
    Shell({"qemu-io", "-f", "vmdk", "-c",
           QemuWrite(offset, disk.extentSize, change == Change::kZeros ? 0 : SparsePattern(seed)), disk.path});
    return;
  }
  if (change == Change::kDiscard) {
    int fd = open(disk.dataPath.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The extent becomes a hole and reads as zeros; keeping the size means even the last extent
    // can go without shortening the disk.
    ASSERT_EQ(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                        static_cast<off_t>(disk.extentSize)),
              0)
        << strerror(errno);
    close(fd);
    return;
  }
  std::string bytes = change == Change::kZeros  ? std::string(disk.extentSize, '\0')
                      : change == Change::kText ? TextPattern(seed, disk.extentSize)
                                                : Pattern(seed, disk.extentSize);
  WriteAt(disk.dataPath, offset, bytes);
}

void AddDelta(TestVM* vm, size_t index, const std::vector<uint64_t>& extents, uint64_t seed) {
  TestDisk& d = vm->disks[index];
  const std::string stem = d.name.substr(0, d.name.rfind('.'));
  const std::string child = stem + "-000001.vmdk";
  // The size given: qemu-img would round a flat parent's size up.
  Shell({"qemu-img", "create", "-q", "-f", "vmdk", "-b", d.name, "-F", "vmdk", vm->folder + "/" + child,
         std::to_string(d.size)});
  std::vector<std::string> io = {"qemu-io", "-f", "vmdk"};
  for (uint64_t n : extents) {
    io.push_back("-c");
    io.push_back(QemuWrite((n - 1) * d.extentSize, d.extentSize, SparsePattern(seed + n)));
  }
  io.push_back(vm->folder + "/" + child);
  Shell(io);
  const std::string vmxPath = vm->folder + "/" + vm->configFiles[0];
  std::string vmx = testsupport::ReadFile(vmxPath);
  // Must be built before d.name changes below, since it searches for the old name.
  const std::string named = "fileName = \"" + d.name + "\"";
  size_t at = vmx.find(named);
  ASSERT_NE(at, std::string::npos) << vmx;
  vmx.replace(at, named.size(), "fileName = \"" + child + "\"");
  testsupport::WriteFile(vmxPath, vmx);
  d.kind = DiskKind::kVmdkSparse;  // read through qemu-img, chain and all
  d.name = child;
  d.path = vm->folder + "/" + child;
  d.dataPath.clear();
}

std::string DiskBytes(const TestDisk& disk, const std::string& scratchDir) {
  if (disk.kind != DiskKind::kVmdkSparse) return testsupport::ReadFile(disk.dataPath);
  std::string out = scratchDir + "/" + disk.name + ".reference";
  Shell({"qemu-img", "convert", "-f", "vmdk", "-O", "raw", disk.path, out});
  std::string bytes = testsupport::ReadFile(out);
  unlink(out.c_str());
  return bytes;
}

// Returns the first difference found as text. Images are expected at <restoreDir>/<guid>/<disk
// name>.raw; after AddDelta that is the delta's name.
std::string CompareVM(const TestVM& vm, const std::string& restoreDir, const std::string& scratchDir) {
  std::string dir = restoreDir + "/" + vm.guid;
  for (const std::string& f : vm.configFiles) {
    if (!testsupport::Exists(dir + "/" + f)) return dir + "/" + f + " is missing";
    if (testsupport::ReadFile(dir + "/" + f) != testsupport::ReadFile(vm.folder + "/" + f)) return f + " differs";
  }
  for (const TestDisk& d : vm.disks) {
    std::string image = dir + "/" + d.name + ".raw";
    if (!testsupport::Exists(image)) return image + " is missing";
    std::string want = DiskBytes(d, scratchDir);
    std::string got = testsupport::ReadFile(image);
    if (want.size() != d.size) return "reference of " + d.name + " has the wrong size";
    if (got.size() != want.size()) {
      return image + " is " + std::to_string(got.size()) + " bytes, not " + std::to_string(want.size());
    }
    if (got != want) {
      // Sizes are equal and the contents differ, so the search stops inside both strings.
      size_t i = 0;
      while (got[i] == want[i]) ++i;
      return image + " differs at byte " + std::to_string(i) + " (extent " + std::to_string(i / d.extentSize + 1) + ")";
    }
  }
  return "";
}

// st_blocks counts units of 512 bytes whatever the file system's block size. A file that can't be
// examined gives 0.
uint64_t Allocated(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
}

std::vector<ListedItem> ParseList(const std::string& listOutput) {
  std::vector<ListedItem> items;
  std::istringstream in(listOutput);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    ListedItem item;
    if (!(fields >> item.ending >> item.size >> item.data >> item.holes)) continue;
    if (item.ending != "complete" && item.ending != "failed" && item.ending != "cut") continue;
    item.stored = item.data;
    // A compressed stream's list has the stored bytes before the holes.
    fields >> std::ws;
    // A fourth number followed by a space marks the compressed form: "complete 100 60 20 40 name"
    // first reads 20 as holes, then moves it to stored and takes 40 as holes. A name such as
    // "42a1" yields 42 too, but the next character is no space.
    uint64_t holes = 0;
    std::streampos name = fields.tellg();
    if (fields >> holes && fields.peek() == ' ') {
      item.stored = item.holes;
      item.holes = holes;
    } else {
      // The error state must be cleared first, or seekg would do nothing; the name is then read
      // from its start.
      fields.clear();
      fields.seekg(name);
    }
    fields >> std::ws;
    std::getline(fields, item.name);
    items.push_back(item);
  }
  return items;
}

std::vector<std::string> LinesWith(const std::string& text, const std::string& needle) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(needle) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

}  // namespace hosttest
