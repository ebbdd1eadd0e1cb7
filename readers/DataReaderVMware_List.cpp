// The file-level reader's list of files to read: one request becomes the
// collect file of client-side paths, and the name mapper learns where the
// volume's client mount path lies locally.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <vector>

#include "interfaces/CPipelayer.h"
#include "interfaces/CZuString.h"
#include "interfaces/PathTests.h"
#include "interfaces/Wildcard.h"
#include "platform/util/DirectoryWalk.h"
#include "readers/DataReaderVMware.h"
#include "readers/NoThrow.h"

namespace {

constexpr char kListName[] = "DataReaderVMware::CreateListOfFilesToRead";
constexpr char kStripDelimiter = 18;

bool EndsWithSlash(const std::string& text) { return !text.empty() && text.back() == '/'; }

bool ClimbsOut(const std::string& relative) {
  for (const std::string& part : CZuString::Tokenize(relative, '/')) {
    if (part == "..") return true;
  }
  return false;
}

}  // namespace

bool DataReaderVMware::FindVolumeMountPath(std::string const& clientMountPath, std::string* mountPath) {
  std::string path = clientMountPath;
  if (EndsWithSlash(path)) path.pop_back();
  size_t cut = path.find('\\');
  if (cut == std::string::npos) return false;
  const std::string vm = path.substr(0, cut);
  const std::string volume = path.substr(cut + 1);
  // GUIDs are spelt in either case; a volume name is exact first, so that
  // "C" and "c" stay two volumes, and ignoring case only when that names
  // one volume.
  std::vector<const MountedVolume*> loose;
  for (const MountedVolume& known : m_vecMountedVolumes) {
    if (strcasecmp(known.vmGuid.c_str(), vm.c_str()) != 0) continue;
    if (known.key == volume) {
      *mountPath = known.mountPath;
      return true;
    }
    if (strcasecmp(known.key.c_str(), volume.c_str()) != 0) continue;
    bool seen = false;
    for (const MountedVolume* other : loose) seen = seen || other->mountPath == known.mountPath;
    if (!seen) loose.push_back(&known);
  }
  if (loose.size() == 1) {
    *mountPath = loose.front()->mountPath;
    return true;
  }
  if (loose.size() > 1) {
    std::string names;
    for (const MountedVolume* candidate : loose) names += (names.empty() ? "[" : ", [") + candidate->key + "]";
    KYlog(m_pLogDef, 1, "%s: Volume [%s] of VM [%s] names more than one volume when case is ignored: %s", kListName,
          volume.c_str(), vm.c_str(), names.c_str());
  }
  return false;
}

void DataReaderVMware::CloseCollectFile() {
  if (!m_pCollectFile) return;
  std::fclose(m_pCollectFile);
  m_pCollectFile = nullptr;
}

int DataReaderVMware::CreateListOfFilesToRead(FSRSnapSrcPath const& request, std::string& collectFileName) {
  return nothrow::GuardOperation(m_pLogDef, "DataReaderVMware::CreateListOfFilesToRead", [&]() -> int {
    if (m_sCollectFileName.empty()) {
      char name[160];
      std::snprintf(name, sizeof(name), "ColFile_JID%lld_AF%d_Str%d_%lld.txt",
                    static_cast<long long>(m_VMwareInitParams.jobId), m_VMwareOpenParams.archiveFileId,
                    m_VMwareInitParams.nField04, static_cast<long long>(std::time(nullptr)));
      m_sCollectFileName = m_sJobResultsDir + name;
    }
    KYlog(m_pLogDef, 2, "%s: Collect File Name: [%s]", kListName, m_sCollectFileName.c_str());
    // Without Initialize (or after a failed one) there is no mapper to
    // tell where the volume lies, and no engine to read the list.
    if (!m_pNameMapper || !m_pClBackup) {
      KYlog(m_pLogDef, 1, "%s: The name mapper is not initialized: Initialize was not called or failed.", kListName);
      return -1;
    }
    if (!request.srcPath || !*request.srcPath) {
      KYlog(m_pLogDef, 1, "%s: Path sent by client side in empty or NULL", kListName);
      return -1;
    }
    m_SnapSrcPath.includeDirectories = true;
    std::string path = request.srcPath;
    size_t cut = path.rfind(kStripDelimiter);
    if (cut != std::string::npos) path.erase(cut);
    m_SnapSrcPath.path = path;
    KYlog(m_pLogDef, 2, "%s: Stripped the delimiter: srcPath=[%s]\tSnapSrcPath=[%s]", kListName, request.srcPath,
          m_SnapSrcPath.path.c_str());
    m_SnapSrcPath.wildcard = request.wildcardMode > 0;

    if (!SplitRequestedPath()) return -1;
    if (!OpenNewCollectFile()) return -1;
    if (!WriteListOfFiles(request)) return -1;
    collectFileName = m_sCollectFileName;
    m_pNameMapper->ResetMapping();
    m_pNameMapper->AddMapping(m_sOrigClientMountPath.c_str(), m_sSnapMountPath.c_str());
    return 0;
  });
}

// The path inside the volume, the client mount path it lies in and, for a
// wildcard, the pattern; false (logged) when the path is not one to read.
bool DataReaderVMware::SplitRequestedPath() {
  // "<VM GUID>\<volume>/<path inside the volume>": the backslash ends the VM
  // part, the first "/" after it ends the volume part.
  std::vector<std::string> parts = CZuString::Tokenize(m_SnapSrcPath.path, '\\');
  if (parts.empty()) {
    KYlog(m_pLogDef, 1, "%s: Invalid format for snap src path [%s]", kListName, m_SnapSrcPath.path.c_str());
    return false;
  }
  std::string volume = parts.size() > 1 ? parts[1].substr(0, parts[1].find('/')) : std::string();
  bool volumeOnly = parts.size() <= 2 && (parts.size() < 2 || parts[1].find('/') == std::string::npos);
  if (volumeOnly && !EndsWithSlash(m_SnapSrcPath.path)) m_SnapSrcPath.path += "/";

  m_sOrigClientMountPath = parts[0] + "\\" + volume;
  KYlog(m_pLogDef, 3, "%s: m_sOrigClientMountPath = [%s] m_SnapSrcPath = [%s]", kListName,
        m_sOrigClientMountPath.c_str(), m_SnapSrcPath.path.c_str());
  if (!EndsWithSlash(m_sOrigClientMountPath)) m_sOrigClientMountPath += "/";

  size_t at = m_SnapSrcPath.path.find(m_sOrigClientMountPath);
  if (at == std::string::npos) {
    KYlog(m_pLogDef, 1, "%s: Failed to scan for srcMountPath [%s] in source path. Src Path sent by client is [%s]",
          kListName, m_sOrigClientMountPath.c_str(), m_SnapSrcPath.path.c_str());
    return false;
  }
  if (at != 0) {
    KYlog(m_pLogDef, 1,
          "%s: Path Mismatch: srcMountPath where orig snap was taken = [%s] . Path that needs to be read = [%s]",
          kListName, m_sOrigClientMountPath.c_str(), m_SnapSrcPath.path.c_str());
    return false;
  }
  m_sPathToRestore = m_SnapSrcPath.path.substr(m_sOrigClientMountPath.size());
  KYlog(m_pLogDef, 3, "%s: OrigClientMountPath = [%s], PathToRestore = [%s].", kListName,
        m_sOrigClientMountPath.c_str(), m_sPathToRestore.c_str());
  // The local path is only joined, never resolved: a ".." would reach out
  // of the guest volume.
  if (ClimbsOut(m_sPathToRestore)) {
    KYlog(m_pLogDef, 1, "%s: Refused path [%s]: a \"..\" component leads out of the volume", kListName,
          m_SnapSrcPath.path.c_str());
    return false;
  }

  if (m_SnapSrcPath.wildcard) {
    size_t slash = m_sPathToRestore.rfind('/');
    if (slash == std::string::npos) {
      m_sFilePattern = m_sPathToRestore;
      m_sPathToRestore.clear();
    } else {
      m_sFilePattern = m_sPathToRestore.substr(slash + 1);
      m_sPathToRestore.erase(slash + 1);
    }
    m_SnapSrcPath.pattern = m_sFilePattern;
  }

  return true;
}

bool DataReaderVMware::OpenNewCollectFile() {
  // A new file each time, never one found under the name: a link planted
  // there is removed, not written through.
  if (::unlink(m_sCollectFileName.c_str()) != 0 && errno != ENOENT) {
    KYlog(m_pLogDef, 1, "%s: Failed to remove the earlier collect file [%s], errno [%d].", kListName,
          m_sCollectFileName.c_str(), errno);
    return false;
  }
  int collectFd =
      ::open(m_sCollectFileName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  m_pCollectFile = collectFd >= 0 ? ::fdopen(collectFd, "w+") : nullptr;
  if (!m_pCollectFile) {
    if (collectFd >= 0) ::close(collectFd);
    KYlog(m_pLogDef, 1, "%s: Failed to get Open file [%s] to create list of files, errno [%d].", kListName,
          m_sCollectFileName.c_str(), errno);
    return false;
  }

  return true;
}

// Writes the wanted paths into the open collect file and closes it.
bool DataReaderVMware::WriteListOfFiles(FSRSnapSrcPath const& request) {
  std::string mountPath;
  if (!FindVolumeMountPath(m_sOrigClientMountPath, &mountPath)) {
    KYlog(m_pLogDef, -1, "%s: Failure to map to VMGuidVolGuidToVolumePathMap: [%s].", kListName,
          m_sOrigClientMountPath.c_str());
    CloseCollectFile();
    // Through the virtual slot, as always; this Close ends only the failed
    // request, so the archive files and mounts stay for the later ones.
    m_bClosingFailedLookup = true;
    Close();
    m_bClosingFailedLookup = false;
    return false;
  }
  m_sSnapMountPath = mountPath;

  std::string completeLocalPath = m_sSnapMountPath;
  if (!EndsWithSlash(completeLocalPath)) completeLocalPath += "/";
  completeLocalPath += m_sPathToRestore;
  KYlog(m_pLogDef, 3, "sCompleteLocalPath = [%s], m_sPathToRestore = [%s].", completeLocalPath.c_str(),
        m_sPathToRestore.c_str());
  KYlog(m_pLogDef, 3, "m_sSnapMountPath = [%s]", m_sSnapMountPath.c_str());

  std::string linkQuestion = completeLocalPath;
  if (EndsWithSlash(linkQuestion)) linkQuestion.pop_back();
  bool isLink = false;
  CZuError linkError = platform::IsSymbolicLink(linkQuestion, &isLink);
  if (linkError.IsError()) {
    KYlog(m_pLogDef, 1, "%s: Error while checking if Path [%s] is link or not, error=%s", kListName,
          linkQuestion.c_str(), linkError.c_str());
    CloseCollectFile();
    return false;
  }

  if (request.listAsIs == 0 && m_SnapSrcPath.wildcard && !isLink) {
    int level = m_SnapSrcPath.includeDirectories ? -1 : 0;
    // The mount path is the service's; below it no link is followed. What
    // the walk passes over (damage, a folder reached twice) reaches the
    // job's outcome through the pipeline; a stop ends it between entries.
    platform::WalkControl control;
    control.stop = m_pVMwareStopEvent;
    control.passedOver = [this](const std::string& dir, const std::string& name, const std::string& why) {
      if (m_pVMwarePipelayer) m_pVMwarePipelayer->NoteEntry(EntryNoteKind::kLeftOut, ClientPathOf(dir, name), why);
    };
    CZuError walk = platform::WalkDirectoryBelow(m_sSnapMountPath, m_sPathToRestore, this, level,
                                                 &DataReaderVMware::PathWalkerStatic, &control);
    if (walk.IsError() && walk.Code() == E2BIG && m_pVMwarePipelayer) {
      m_pVMwarePipelayer->NoteEntry(EntryNoteKind::kLeftOut, m_SnapSrcPath.path, walk.Text());
    }
    if (walk.IsError()) {
      KYlog(m_pLogDef, 1, "%s: CZuDirectory::Walk returned error [%s]. sCompleteLocalPath = [%s], subDirLevel = [%d]",
            kListName, walk.c_str(), completeLocalPath.c_str(), level);
      CloseCollectFile();
      return false;
    }
  } else {
    std::fprintf(m_pCollectFile, "%s\n", m_SnapSrcPath.path.c_str());
  }
  bool written = std::ferror(m_pCollectFile) == 0;
  written = std::fclose(m_pCollectFile) == 0 && written;
  m_pCollectFile = nullptr;
  if (!written) {
    // A list cut short by a full disk would back up less than was asked for.
    KYlog(m_pLogDef, 1, "%s: Failed to write the collect file [%s], errno [%d].", kListName, m_sCollectFileName.c_str(),
          errno);
    return false;
  }
  return true;
}

CZuError DataReaderVMware::PathWalkerStatic(char const* dir, char const* name, bool isDirectory, void* context) {
  return static_cast<DataReaderVMware*>(context)->PathWalker(dir, name, isDirectory);
}

CZuError DataReaderVMware::PathWalker(char const* dir, char const* name, bool /*isDirectory*/) {
  if (m_SnapSrcPath.wildcard && !platform::WildcardMatch(name, m_SnapSrcPath.pattern.c_str(), true)) {
    return CZuError::Success();
  }
  std::string full = std::string(dir) + "/" + name;
  if (!m_SnapSrcPath.includeDirectories && platform::IsDirectory(full)) return CZuError::Success();
  std::string relative = full.size() > m_sSnapMountPath.size() ? full.substr(m_sSnapMountPath.size()) : std::string();
  const std::string line = ClientPathOf(dir, name);
  if (std::strchr(name, '\n')) {
    // The list holds one path a line: such a name would be cut into two
    // paths, one of them naming some other entry of the volume.
    KYlog(m_pLogDef, 1, "%s: Passing over [%s/%s]: its name holds a line break, which the list cannot carry", kListName,
          platform::PrintableName(dir).c_str(), platform::PrintableName(name).c_str());
    if (m_pPipelayer) {
      m_pPipelayer->NoteEntry(EntryNoteKind::kLeftOut, line,
                              "its name holds a line break, which no stream name may hold");
    }
    return CZuError::Success();
  }
  std::fprintf(m_pCollectFile, "%s\n", line.c_str());
  KYlog(m_pLogDef, 1, "tmp File Name:[%s]", relative.c_str());
  return CZuError::Success();
}

std::string DataReaderVMware::ClientPathOf(std::string const& dir, std::string const& name) const {
  std::string full = dir + "/" + name;
  std::string relative = full.size() > m_sSnapMountPath.size() ? full.substr(m_sSnapMountPath.size()) : std::string();
  std::string line = m_sOrigClientMountPath;
  if (EndsWithSlash(line)) line.pop_back();
  if (relative.empty() || relative.front() != '/') line += "/";
  return line + relative;
}

int DataReaderVMware::OpenCollectFileToRead(char const* path) {
  if (!path) {
    errno = EINVAL;
    return -1;
  }
  int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

int DataReaderVMware::countLines(char const* path) {
  int fd = OpenCollectFileToRead(path);
  FILE* f = fd >= 0 ? ::fdopen(fd, "r") : nullptr;
  if (!f) {
    if (fd >= 0) ::close(fd);
    return 1;
  }
  // Lines, not buffers: a path longer than any buffer is still one file.
  int count = 0;
  int last = '\n';
  for (int c; (c = std::fgetc(f)) != EOF; last = c) {
    if (c == '\n') ++count;
  }
  if (last != '\n') ++count;
  std::fclose(f);
  return count == 0 ? 1 : count;
}
