// A guest volume named the way the VM information service names it to the
// extent reader: "\\?\Volume{<GUID>}" (the file-mount information's volume
// GUID path, its last "\" taken off by the reader). The block reader asks
// the service which volume that is and reads it at its mount path.
#pragma once

#include <string>

class IVMInfo;
struct MountCtx;

namespace volumes {

// True for "\\?\Volume{...}" with or without a trailing "\".
bool IsVolumeGuidPath(const std::string& path);

// The mount path of the volume `path` names among the file-mount
// information of the VM of `ctx` (GUIDs compared ignoring case). False with
// `error` when there is no service or context, the service fails, or no
// volume has that GUID.
[[nodiscard]] bool ResolveVolumeGuidPath(IVMInfo* vmInfo, MountCtx* ctx, const std::string& path,
                                         std::string* mountPath, std::string* volumeName, std::string* error);

}  // namespace volumes
