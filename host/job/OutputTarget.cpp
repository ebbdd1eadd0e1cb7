/*
 * Decides what an output name stands for without opening it. ResolveOutput handles "-" first, then
 * walks the links one hop at a time, asking at each name whether it is a descriptor, and last asks
 * stat about the end of the chain. CheckOutputLink and DefaultWorkDir build on its answer.
 * SendTextToStandardError stands apart: it changes descriptor 1 of the whole process.
 */
#include "host/job/OutputTarget.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "host/util/FileUtil.h"
#include "host/util/HostError.h"

namespace dmhost {

namespace {

// Links are followed by hand, to see a descriptor's name on the way; the
// kernel gives up after 40 as well.
constexpr int kMaxLinkHops = 40;
// Nine digits give at most 999999999, which fits an int, so std::stoi below cannot overflow and
// throw.
constexpr size_t kMaxDescriptorDigits = 9;

bool ParseDescriptor(const std::string& digits, int* fd) {
  if (digits.empty() || digits.size() > kMaxDescriptorDigits) return false;
  if (digits.find_first_not_of("0123456789") != std::string::npos) return false;
  *fd = std::stoi(digits);
  return true;
}

// True when `path` (absolute) names descriptor *fd of this process.
bool DescriptorName(const std::string& path, int* fd) {
  static const struct {
    const char* name;
    int fd;
  } kStandard[] = {{"/dev/stdin", 0}, {"/dev/stdout", 1}, {"/dev/stderr", 2}};
  for (const auto& s : kStandard) {
    if (path == s.name) {
      *fd = s.fd;
      return true;
    }
  }
  // A descriptor's name is matched as text, before readlink: the entry is itself a link, and
  // following it would lead to the open file and lose the number.
  const std::string prefixes[] = {"/dev/fd/", "/proc/self/fd/", "/proc/thread-self/fd/",
                                  "/proc/" + std::to_string(getpid()) + "/fd/"};
  for (const std::string& prefix : prefixes) {
    if (path.compare(0, prefix.size(), prefix) == 0 && ParseDescriptor(path.substr(prefix.size()), fd)) return true;
  }
  return false;
}

// The target of the link at `link`, made absolute against the link's
// folder; "" when it is no link.
std::string LinkTarget(const std::string& link) {
  char buf[4096];
  ssize_t n = readlink(link.c_str(), buf, sizeof(buf) - 1);
  if (n <= 0) return "";
  // readlink adds no terminating zero, so the length comes from n.
  std::string target(buf, static_cast<size_t>(n));
  return AbsolutePath(target[0] == '/' ? target : JoinPath(DirName(link), target));
}

// A symbolic link passes this test too when st comes from lstat, so such callers must rule links
// out first.
bool WrittenAsItIs(const struct stat& st) { return !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode); }

}  // namespace

OutputTarget ResolveOutput(const std::string& path, bool followLink) {
  OutputTarget target;
  if (path == "-") {
    target.kind = OutputKind::kDescriptor;
    target.descriptor = STDOUT_FILENO;
    return target;
  }
  struct stat st;
  const bool exists = lstat(path.c_str(), &st) == 0;
  target.viaLink = exists && S_ISLNK(st.st_mode);
  // Only the name itself counts here: a link stays kFile with viaLink set, even when it leads to a
  // FIFO.
  if (!followLink) {
    if (exists && !target.viaLink && WrittenAsItIs(st)) target.kind = OutputKind::kInPlace;
    return target;
  }
  std::string current = AbsolutePath(path);
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    int fd = -1;
    if (DescriptorName(current, &fd)) {
      target.kind = OutputKind::kDescriptor;
      target.descriptor = fd;
      return target;
    }
    const std::string next = LinkTarget(current);
    if (next.empty()) break;
    current = next;
  }
  // stat follows the whole chain; when it fails, as for a dangling link or a loop, the kind stays
  // kFile.
  if (stat(path.c_str(), &st) == 0 && WrittenAsItIs(st)) target.kind = OutputKind::kInPlace;
  return target;
}

void CheckOutputLink(const std::string& path, bool replaceLink) {
  const OutputTarget target = ResolveOutput(path);
  // Links to a descriptor or a FIFO pass, because writing through them replaces nothing.
  if (replaceLink || !target.viaLink || target.kind != OutputKind::kFile) return;
  struct stat st;
  const std::string to = LinkTarget(AbsolutePath(path));
  const char* what = stat(path.c_str(), &st) != 0 ? ", which does not exist"
                     : S_ISDIR(st.st_mode)        ? ", a folder"
                                                  : ", a regular file";
  throw InputError(path + ": is a symbolic link to " + to + what +
                   "; the stream would replace the link, not write through it: give --force to replace the "
                   "link, or name the file itself");
}

std::string DefaultWorkDir(const std::string& outPath) {
  const OutputTarget target = ResolveOutput(outPath);
  struct stat st;
  // kInPlace covers devices and sockets as well, so a second stat picks out the FIFO, which gets
  // its logs beside it like a file.
  const bool fifo = target.kind == OutputKind::kInPlace && stat(outPath.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
  if (target.kind == OutputKind::kFile || fifo) return outPath + ".logs";
  return JoinPath(DirName(DefaultStateDir()), "logs");
}

// A caller streaming to standard output must hold its own descriptor for it first: after this call
// descriptor 1 is standard error.
void SendTextToStandardError() {
  static bool sent = false;
  if (sent) return;
  sent = true;
  std::fflush(stdout);
  if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    // No standard error to send it to: the text is dropped rather than
    // written into the stream.
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, STDOUT_FILENO);
      close(null);
    }
  }
}

}  // namespace dmhost
