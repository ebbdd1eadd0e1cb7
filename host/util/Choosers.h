// How every command picks a VM of a snapshot folder (--vm) and a guest
// volume of a VM (--volume), so that copy, files, volumes and vms agree:
//
// - a VM is named by its GUID in any spelling, its display name or its
//   folder's name; a volume by its GUID or its name;
// - a name is taken exactly first; failing that, ignoring case, when that
//   names one only (volumes "C" and "c" are two volumes: "C" is "C");
// - when nothing matches, the refusal lists what there is; when several
//   match, it lists them, so the user can give a GUID.
//
// Failures throw UsageError (several match: the command line must say
// more) or InputError (nothing of that name in this snapshot).
#pragma once

#include <string>
#include <vector>

#include "host/util/SnapshotFolder.h"
#include "records/VMInfoStructs.h"

namespace dmhost {

const SnapshotVM& ChooseVM(const std::string& command, const std::string& snapshotDir, const SnapshotListing& listing,
                           const std::string& given);

// The index in `volumes` (the service's file-mount information of `vm`) of
// the volume `given` names.
size_t ChooseVolume(const std::string& command, const SnapshotVM& vm,
                    const std::vector<VMInfoStructs::SMountInfoFile>& volumes, const std::string& given);

}  // namespace dmhost
