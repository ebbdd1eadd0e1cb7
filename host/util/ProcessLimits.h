// What the process sets up about its own limits before any command runs:
// a write past the file-size limit (RLIMIT_FSIZE) fails with EFBIG, which
// the command reports and cleans up after, instead of the default SIGXFSZ
// that kills the process mid-write; and the soft limit of open descriptors
// is raised to the hard one, since a restore or copy of many disks holds
// one descriptor per open image. Nothing throws; a limit that cannot be
// changed is left as it is.
#pragma once

namespace dmhost {

void PrepareProcessLimits();

}  // namespace dmhost
