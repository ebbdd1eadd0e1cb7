// `dmhost copy --volumes`: the extent reader in its volume mode copies each
// VM's guest volumes that live in partitions of its disks, each as extents
// of the partition's bytes. A folder volume has no blocks: it is marked done
// for the reader (and named on standard error) rather than fail the VM.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/copy/CopyJob.h"
#include "host/copy/CopyRequest.h"
#include "host/copy/CopyWorkers.h"
#include "host/util/SnapshotFolder.h"

namespace dmhost {

// --since and --start-extent name disks and their change ids; volumes have
// neither. --used-blocks-only is about volumes only. Throws UsageError.
void RefuseVolumeCopyOptions(const CopyRequest& request);

// Asks the service (settings loaded) for the guest volumes of the plan's
// VMs; marks their folder volumes done and drops the VMs that have none
// (InputError when no VM is left). Returns the bytes of the partition
// volumes, the progress total. `leftOut` gets, one line each, the disks
// whose volumes cannot be copied (a damaged table, a file system that does
// not open), already named on standard error.
uint64_t PlanVolumeCopy(const SnapshotListing& listing, bool quiet, CopyPlan* plan, std::vector<std::string>* leftOut);

}  // namespace dmhost
