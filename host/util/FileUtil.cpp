/*
 * Wraps POSIX file calls so that callers get true or false and a text naming the path. Reads and
 * writes loop until all bytes are moved, because one call may move fewer or be interrupted by a
 * signal. The path functions work on text alone, except that AbsolutePath asks for the current
 * folder. The folder functions build on them: MakeDirs climbs with DirName, and RemoveTree
 * descends with ListFolder and JoinPath.
 */
#include "host/util/FileUtil.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#ifndef DM_PLUGIN_INSTALL_DIR
// Relative to the folder of the executable; the build may define both macros itself.
#define DM_PLUGIN_INSTALL_DIR "../lib/vsdatareaders"
#endif
#ifndef DM_PLUGIN_FILE
#define DM_PLUGIN_FILE "libVSDataReaders.so"
#endif

namespace dmhost {

std::string ErrnoText(int err) { return std::strerror(err); }

bool MakeDirs(const std::string& path, std::string* error, bool privateDir) {
  if (path.empty()) return true;
  if (IsDirectory(path)) return true;
  std::string parent = DirName(path);
  // Parents come first, since mkdir makes one level only. The climb ends at a folder that exists,
  // or where DirName returns its own input, as for "/" and ".".
  if (parent != path && !MakeDirs(parent, error, privateDir)) return false;
  // EEXIST is not a failure yet: another process may have made the folder since the test above, or
  // "a/b/" was made as its own parent "a/b". The check below then decides whether it is a folder.
  if (mkdir(path.c_str(), privateDir ? 0700 : 0755) != 0 && errno != EEXIST) {
    if (error) *error = path + ": cannot create folder: " + ErrnoText(errno);
    return false;
  }
  if (!IsDirectory(path)) {
    if (error) *error = path + ": exists and is not a folder";
    return false;
  }
  return true;
}

bool ReadWholeFile(const std::string& path, std::string* text, std::string* error, uint64_t maxBytes) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = path + ": cannot open: " + ErrnoText(errno);
    return false;
  }
  struct stat st;
  // Refuses folders, devices and pipes, whose st_size does not tell how much a read would give.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (error) *error = path + ": not a regular file";
    close(fd);
    return false;
  }
  if (static_cast<uint64_t>(st.st_size) > maxBytes) {
    if (error) *error = path + ": too large (" + std::to_string(st.st_size) + " bytes)";
    close(fd);
    return false;
  }
  text->clear();
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (error) *error = path + ": read failed: " + ErrnoText(errno);
      close(fd);
      return false;
    }
    if (n == 0) break;
    text->append(buf, static_cast<size_t>(n));
    // The size seen by fstat may be out of date: a file that grows while it is read is stopped
    // here, at most one buffer past the limit.
    if (text->size() > maxBytes) {
      if (error) *error = path + ": too large";
      close(fd);
      return false;
    }
  }
  close(fd);
  return true;
}

bool WriteWholeFile(const std::string& path, const std::string& text, std::string* error) {
  // Beside the target, so that rename stays within one file system and readers see either the old
  // contents or the new, not a part. The process id keeps two processes from sharing a temporary
  // file.
  std::string tmp = path + ".tmp." + std::to_string(getpid());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (error) *error = tmp + ": cannot create: " + ErrnoText(errno);
    return false;
  }
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (error) *error = tmp + ": write failed: " + ErrnoText(errno);
      close(fd);
      unlink(tmp.c_str());
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // close can report a write error that was held back, so it is checked before the rename replaces
  // the old file.
  if (close(fd) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
    if (error) *error = path + ": cannot write: " + ErrnoText(errno);
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool RemoveTree(const std::string& path, std::string* error) {
  struct stat st;
  // lstat does not follow a symbolic link, so a link is unlinked below and the folder it points to
  // is left alone. A path that is already gone counts as removed.
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (S_ISDIR(st.st_mode)) {
    std::vector<std::string> names;
    if (!ListFolder(path, &names, error)) return false;
    for (const std::string& n : names) {
      // Stops at the first entry that cannot be removed; what was deleted before it stays deleted.
      if (!RemoveTree(JoinPath(path, n), error)) return false;
    }
    if (rmdir(path.c_str()) != 0) {
      if (error) *error = path + ": cannot remove: " + ErrnoText(errno);
      return false;
    }
    return true;
  }
  if (unlink(path.c_str()) != 0) {
    if (error) *error = path + ": cannot remove: " + ErrnoText(errno);
    return false;
  }
  return true;
}

bool ListFolder(const std::string& path, std::vector<std::string>* names, std::string* error) {
  DIR* d = opendir(path.c_str());
  if (d == nullptr) {
    if (error) *error = path + ": cannot open folder: " + ErrnoText(errno);
    return false;
  }
  names->clear();
  // readdir returns null both at the end and on an error; only errno tells them apart, so it is
  // cleared first.
  errno = 0;
  while (struct dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names->push_back(n);
  }
  // Saved at once, because closedir may change errno.
  int err = errno;
  closedir(d);
  if (err != 0) {
    if (error) *error = path + ": cannot read folder: " + ErrnoText(err);
    return false;
  }
  std::sort(names->begin(), names->end());
  return true;
}

std::string AbsolutePath(const std::string& path) {
  std::string p = path;
  if (p.empty() || p[0] != '/') {
    char cwd[PATH_MAX];
    // When the current folder cannot be had, the result stays relative, beginning with "./".
    std::string base = getcwd(cwd, sizeof(cwd)) ? cwd : ".";
    p = base + "/" + p;
  }
  std::string out;
  for (char c : p) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  // "/a/./b" -> "/a/b"
  std::string clean;
  // Cuts the text into parts that each begin with their slash, so "/a/./b" gives "/a", "/." and
  // "/b", and drops the "/." ones. A ".." is kept, since taking it out as text could go wrong
  // across a symbolic link.
  size_t i = 0;
  while (i < out.size()) {
    size_t j = out.find('/', i + 1);
    std::string part = out.substr(i, j == std::string::npos ? std::string::npos : j - i);
    if (part != "/.") clean += part;
    if (j == std::string::npos) break;
    i = j;
  }
  // Empty when every part was dropped, as for "/.".
  return clean.empty() ? "/" : clean;
}

// Purely textual: "a/b" gives "a", "/a" gives "/", "a" gives ".", and a trailing slash counts, so
// "a/b/" gives "a/b".
std::string DirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string ExecutableDir() {
  char buf[PATH_MAX];
  // readlink does not end the text with a zero byte; the byte held back here leaves room for the
  // one added below.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return ".";
  buf[n] = '\0';
  return DirName(buf);
}

std::string PackageLibraryPath(const std::string& file) {
  // Installed, the libraries sit in the package's library folder; in the
  // build tree, in lib/ beside bin/.
  std::string installed = JoinPath(ExecutableDir() + "/" + DM_PLUGIN_INSTALL_DIR, file);
  if (PathExists(installed)) return installed;
  // Returned without a test, so the caller may get a path where nothing exists.
  return ExecutableDir() + "/../lib/" + file;
}

std::string PluginPath() { return PackageLibraryPath(DM_PLUGIN_FILE); }

FolderForJob::~FolderForJob() {
  std::string ignored;
  // existed_ was recorded at construction, so a folder made later by the job is told from one that
  // was there before. A failed removal is ignored, as a destructor has nobody to report to.
  if (!kept_ && !existed_ && !path_.empty()) RemoveTree(path_, &ignored);
}

std::string DefaultStateDir() {
  const char* xdg = std::getenv("XDG_STATE_HOME");
  // A relative XDG_STATE_HOME is passed over, as the XDG base directory rules ask.
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/dmhost/changeids";
  const char* home = std::getenv("HOME");
  std::string h = (home != nullptr && home[0] != '\0') ? home : "/tmp";
  return h + "/.local/state/dmhost/changeids";
}

bool WriteAllAt(int fd, uint64_t offset, const char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of 0 bytes sets no errno and would repeat forever if retried, so it is turned into
      // an error the caller can print.
      if (n == 0) errno = ENOSPC;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool ReadAllAt(int fd, uint64_t offset, char* data, size_t size, std::string* why) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = pread(fd, data + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *why = n == 0 ? "was cut while read" : ErrnoText(errno);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace dmhost
