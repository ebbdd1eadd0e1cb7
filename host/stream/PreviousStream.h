// The change ids a stream's disk-completed notices carry, for
// `dmhost copy --since`. The stream must read back whole (a closed-as-failed
// stream is fine: the disks it completed carry their notices); a damaged or
// cut stream is refused with "<file>: offset N: <problem>".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/stream/ChangeIdMap.h"
#include "host/util/SnapshotFolder.h"

namespace dmhost {

[[nodiscard]] bool ReadChangeIds(const std::string& path, ChangeIdMap* changeIds, std::string* error);

// "" when the record of change id `id` in `stateDir` can be the base of a
// copy with extents of `extentSize`; else why not.
std::string WhyChangeIdUnusable(const std::string& stateDir, uint64_t extentSize, const std::string& id);

// Removes each change id whose record in `stateDir` is missing, unusable or
// of another extent size, so that disk is copied whole and its stream says
// so; one line per disk in *notes ("disk \"d\" of VM v: a full copy, not the
// changes since change id c: <why>").
// After a VM took a snapshot of its own, its .vmx names a delta disk
// ("disk-000001.vmdk") where the earlier copy recorded the disk of its chain
// below it ("disk.vmdk"); the disk reader keys its change records by the
// chain's base, so that change id still applies. For each disk of `vms`
// without a change id of its own, takes the id of the nearest disk of its
// chain that has one (by file name below the VM's folder, without case, as
// the reader matches disk names); the id then stands under the disk's
// current name only. One line per disk in *notes.
void FollowDiskChains(const std::vector<SnapshotVM>& vms, ChangeIdMap* changeIds, std::vector<std::string>* notes);

void DropUnusableChangeIds(const std::string& stateDir, uint64_t extentSize, ChangeIdMap* changeIds,
                           std::vector<std::string>* notes);

}  // namespace dmhost
