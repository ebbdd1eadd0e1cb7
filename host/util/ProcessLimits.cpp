/*
 * Adjusts one signal disposition and one resource limit for the whole process; children it starts
 * inherit both.
 */
#include "host/util/ProcessLimits.h"

#include <signal.h>
#include <sys/resource.h>

namespace dmhost {

void PrepareProcessLimits() {
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
}

}  // namespace dmhost
