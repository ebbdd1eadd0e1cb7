/*
 * Gives a fuzz input a path or a descriptor that real parsers can open. WriteInputFile puts it in
 * the scratch folder, which ScratchFolder makes on the first call and RemoveScratch empties at
 * exit; InputFd uses a memfd and needs no folder. Both send their bytes through WriteAll, so a
 * short write is continued.
 */
#include "FuzzInput.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vsfuzz {
namespace {

// A zero return from write counts as failure, so the loop cannot spin; size 0 succeeds at once and
// leaves an empty file.
bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Not deleted, because RemoveScratch still reads it at exit.
std::string* scratch = nullptr;

// At exit: the folder holds only the files this process wrote.
void RemoveScratch() {
  if (DIR* dir = ::opendir(scratch->c_str())) {
    while (struct dirent* entry = ::readdir(dir)) {
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
        ::unlinkat(::dirfd(dir), entry->d_name, 0);
      }
    }
    ::closedir(dir);
  }
  ::rmdir(scratch->c_str());
}

const std::string& ScratchFolder() {
  if (!scratch) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vsfuzz-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern then holds the real name.
    if (!::mkdtemp(&pattern[0])) std::abort();
    scratch = new std::string(pattern);
    std::atexit(RemoveScratch);
  }
  return *scratch;
}

}  // namespace

std::string WriteInputFile(const std::string& name, const uint8_t* data, size_t size) {
  std::string path = ScratchFolder() + "/" + name;
  // O_TRUNC drops the tail of a longer input from an earlier run.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  bool ok = fd >= 0 && WriteAll(fd, data, size);
  if (!ok) std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), std::strerror(errno));
  if (fd >= 0) ::close(fd);
  return ok ? path : "";
}

int InputFd(const uint8_t* data, size_t size) {
  int fd = ::memfd_create("vsfuzz", MFD_CLOEXEC);
  if (fd < 0) return -1;
  if (!WriteAll(fd, data, size) || ::lseek(fd, 0, SEEK_SET) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace vsfuzz
