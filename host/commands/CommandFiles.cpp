// `dmhost files`: chosen files and folders of one guest volume of one VM of
// a snapshot folder, through the file-level reader, into a stream.
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <set>
#include <utility>

#include "host/commands/Commands.h"
#include "host/copy/CopyJob.h"
#include "host/copy/GuestVolumes.h"
#include "host/job/JobSession.h"
#include "host/job/OutputTarget.h"
#include "host/util/ArgParser.h"
#include "host/util/Choosers.h"
#include "host/util/FileUtil.h"
#include "host/util/HostError.h"
#include "host/util/SnapshotFolder.h"
#include "platform/settings/Settings.h"
#include "platform/volumes/VolumePath.h"
#include "platform/volumes/Volumes.h"

namespace dmhost {

namespace {

constexpr int32_t kFileLevelMountType = 1;

std::string ShortHostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof(buf) - 1) != 0 || buf[0] == '\0') return "localhost";
  std::string name = buf;
  size_t dot = name.find('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

struct Volume {
  std::string name;
  std::string mountPath;
};

// The guest volume `given` names (host/util/Choosers.h), as the live-browse
// component mounts it for the reader.
Volume ChooseFilesVolume(const SnapshotVM& vm, const std::string& given) {
  std::vector<VMInfoStructs::SMountInfoFile> volumes = MountedGuestVolumes(vm);
  const VMInfoStructs::SMountInfoFile& v = volumes[ChooseVolume("files", vm, volumes, given)];
  return Volume{v.sVolumeName.empty() ? v.sVolumeGUID : v.sVolumeName, v.sMountPath};
}

bool HasWildcard(const std::string& component) { return component.find_first_of("*?[") != std::string::npos; }

// One PATH checked against the volume: the path inside it in one spelling
// ("/" and components joined by single "/"), and what it names.
struct PathChoice {
  std::string inside;
  bool wildcard = false;
  bool folder = false;
};

PathChoice ChoosePath(const Volume& volume, const std::string& path) {
  if (path.empty() || path[0] != '/') throw UsageError("files", "PATH '" + path + "' must start with \"/\"");
  std::vector<std::string> parts;
  for (size_t i = 1; i <= path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    if (part == "." || part == "..") {
      throw UsageError("files", "PATH '" + path + "' holds \"" + part + "\"; paths stay inside the volume");
    }
    if (!part.empty()) parts.push_back(part);
    i = j + 1;
  }
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (HasWildcard(parts[i]))
      throw UsageError("files", "PATH '" + path + "': only the last component may be a wildcard");
  }
  // Doubled "/" would reach the stream as empty components, which no
  // restore writes.
  PathChoice c;
  for (const std::string& part : parts) c.inside += "/" + part;
  if (c.inside.empty()) c.inside = "/";
  if (!parts.empty() && HasWildcard(parts.back())) {
    c.wildcard = true;
    return c;
  }
  // The reader and the engine never follow a link on the way; said here,
  // the user learns why rather than getting an empty stream.
  // A volume inside a disk's partition is asked through the file-system
  // seam, a host folder with lstat: neither follows a link.
  std::unique_ptr<volumes::FileSystem> fs;
  volumes::VolumePathParts partition;
  if (volumes::SplitVolumePath(volume.mountPath, &partition)) {
    std::string error;
    fs = volumes::OpenVolume(volume.mountPath, &error);
    if (!fs) throw InputError("volume " + volume.name + ": " + error);
  }
  volumes::FileAttributes attributes;
  auto statInside = [&](const std::string& inside) {
    std::string error;
    if (fs) return fs->Stat(inside, &attributes, &error);
    struct stat st;
    if (lstat((volume.mountPath + inside).c_str(), &st) != 0) return false;
    attributes.type = volumes::FileTypeOfMode(st.st_mode);
    return true;
  };
  std::string inside;
  if (!statInside(inside)) throw InputError("volume " + volume.name + " has no '" + path + "'");
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0 && attributes.type == volumes::FileType::kSymlink) {
      throw InputError("volume " + volume.name + ": '" + inside + "' of PATH '" + path +
                       "' is a link; a path is not followed through a link");
    }
    inside += "/" + parts[i];
    if (!statInside(inside)) throw InputError("volume " + volume.name + " has no '" + path + "'");
  }
  c.folder = attributes.type == volumes::FileType::kDirectory;
  return c;
}

// True when a folder PATH given as well brings `c` already: an entry sent
// twice would make its restore refuse the second as existing.
bool InsideAFolderGiven(const PathChoice& c, const std::set<std::string>& folders) {
  if (c.inside == "/") return false;
  if (folders.count("/")) return true;
  for (size_t slash = c.inside.find('/', 1); slash != std::string::npos; slash = c.inside.find('/', slash + 1)) {
    if (folders.count(c.inside.substr(0, slash))) return true;
  }
  return false;
}

// The requests for one PATH: a wildcard last component is one wildcard
// request; a folder is its own entry, then everything below it; anything
// else is one entry.
void AddRequests(const std::string& client, const PathChoice& c, std::vector<RequestSpec>* requests) {
  RequestSpec r;
  r.srcPath = client + c.inside;
  r.wildcardMode = c.wildcard ? 1 : 0;
  requests->push_back(r);
  if (c.folder) {
    r.srcPath = client + (c.inside == "/" ? "" : c.inside) + "/*";
    r.wildcardMode = 1;
    requests->push_back(r);
  }
}

}  // namespace

int CmdFiles(const Args& args) {
  ArgParser parser("files", {{"snapshot"}, {"vm"}, {"volume"}, {"out"}, {"log-dir"}, {"progress"}, {"json", false}}, 0,
                   100000);
  ParsedArgs a = parser.Parse(args);
  if (a.help()) return PrintHelp("files");
  for (const char* required : {"snapshot", "vm", "volume", "out"}) {
    if (!a.Has(required)) throw UsageError("files", std::string("--") + required + " is required");
  }
  if (a.positional().empty()) throw UsageError("files", "give at least one PATH inside the volume");
  std::string outPath = a.Get("out");
  std::string outDir = DirName(AbsolutePath(outPath));
  if (!IsDirectory(outDir)) throw InputError(outPath + ": cannot create the stream: no folder " + outDir);
  CheckOutputLink(outPath, false);

  CopyPlan plan;
  plan.snapshotDir = AbsolutePath(a.Get("snapshot"));
  SnapshotListing listing;
  const SnapshotVM& vm = ListAndChooseSnapshotVM("files", plan.snapshotDir, a.Get("vm"), &listing);
  std::string error;
  plan.storeNode = ShortHostName();
  plan.workDir = AbsolutePath(a.Has("log-dir") ? a.Get("log-dir") : DefaultWorkDir(outPath));
  plan.stateDir = JoinPath(plan.workDir, "state");
  FolderForJob workDir(a.Has("log-dir") ? "" : plan.workDir);
  for (const std::string& dir : {CopyLogDir(plan.workDir), CopyJobResultsDir(plan.workDir)}) {
    if (!MakeDirs(dir, &error)) throw InputError(error);
  }
  if (!platform::Settings::LoadFromString(BuildCopySettings(plan), "dmhost files settings", &error)) {
    std::fprintf(stderr, "dmhost files: the settings built for the job were refused: %s\n", error.c_str());
    return kExitFailed;
  }
  Volume volume = ChooseFilesVolume(vm, a.Get("volume"));

  JobSpec job = BuildCopyJob(plan);
  job.reader = ReaderKind::kFileLevel;
  job.mountType.Set(kFileLevelMountType);
  job.init.nField04 = 1;  // the stream number in the collect file's name
  std::string client = vm.guid + "\\" + volume.name;
  std::vector<PathChoice> chosen;
  std::set<std::string> folders;
  for (const std::string& path : a.positional()) {
    chosen.push_back(ChoosePath(volume, path));
    if (chosen.back().folder) folders.insert(chosen.back().inside);
  }
  // Each entry once: a PATH given twice, or below a folder given too, is
  // taken with the first or the folder.
  std::set<std::pair<std::string, bool>> taken;
  for (const PathChoice& c : chosen) {
    if (InsideAFolderGiven(c, folders) || !taken.insert({c.inside, c.wildcard}).second) continue;
    AddRequests(client, c, &job.archiveFiles[0].requests);
  }

  workDir.Keep();
  SessionOptions options;
  options.command = "files";
  options.json = a.Has("json");
  options.outPath = outPath;
  options.progress = ParseProgressMode("files", a.Get("progress", "auto"));
  SessionResult result;
  return RunSession(job, options, &result);
}

}  // namespace dmhost
