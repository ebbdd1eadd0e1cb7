/*
 * Recognises volume GUID paths and looks up the guest volume they name. GuidOf does the parsing
 * for both public functions, with "" meaning no match; ResolveVolumeGuidPath then searches the VM
 * information service's list for that GUID.
 */
#include "platform/volumes/VolumeGuidPath.h"

#include <strings.h>

#include <vector>

#include "interfaces/IVMInfo.h"

namespace volumes {

namespace {

const char kPrefix[] = "\\\\?\\Volume{";

// The text between the braces; "" when `path` is not of the form.
std::string GuidOf(const std::string& path) {
  // Leaves out the terminating NUL, so this is also the index of the GUID's first character.
  const size_t prefix = sizeof(kPrefix) - 1;
  if (path.size() <= prefix || strncasecmp(path.c_str(), kPrefix, prefix) != 0) return "";
  size_t close = path.find('}', prefix);
  // Empty braces count as no match, since an empty result could not be told from a failure.
  if (close == std::string::npos || close == prefix) return "";
  // Anything after the brace but a single "\" makes it a path inside the volume, which is refused.
  const std::string rest = path.substr(close + 1);
  if (!rest.empty() && rest != "\\") return "";
  return path.substr(prefix, close - prefix);
}

}  // namespace

bool IsVolumeGuidPath(const std::string& path) { return !GuidOf(path).empty(); }

bool ResolveVolumeGuidPath(IVMInfo* vmInfo, MountCtx* ctx, const std::string& path, std::string* mountPath,
                           std::string* volumeName, std::string* error) {
  const std::string guid = GuidOf(path);
  if (guid.empty()) {
    *error = path + ": not a volume GUID path (\\\\?\\Volume{GUID})";
    return false;
  }
  if (!vmInfo || !ctx) {
    *error = path + ": no VM information service to ask which volume this is";
    return false;
  }
  std::vector<VMInfoStructs::SMountInfoFile> listed;
  // A return of 0 is the failure value here.
  if (vmInfo->GetFileMountInfo(*ctx, listed) == 0) {
    *error = path + ": the VM information service cannot list the guest volumes of VM [" + ctx->vmGuid + "]";
    return false;
  }
  for (const VMInfoStructs::SMountInfoFile& v : listed) {
    if (strcasecmp(v.sVolumeGUID.c_str(), guid.c_str()) != 0) continue;
    *mountPath = v.sMountPath;
    *volumeName = v.sVolumeName;
    return true;
  }
  *error = path + ": VM [" + ctx->vmGuid + "] has no guest volume with GUID " + guid;
  return false;
}

}  // namespace volumes
