/*
 * Sets up a work folder and platform settings for a command that only queries. The constructor
 * settles the folder, makes the log and job results folders inside it, then loads settings built
 * from a mostly empty CopyPlan; a failure at one of these steps throws InputError. The destructor
 * removes the folder only if it was created here.
 */
#include "host/commands/ServiceWorkspace.h"

#include <stdlib.h>

#include <cerrno>

#include "host/copy/CopyJob.h"
#include "host/util/FileUtil.h"
#include "host/util/HostError.h"
#include "platform/settings/Settings.h"

namespace dmhost {

ServiceWorkspace::ServiceWorkspace(const std::string& command, const std::string& snapshotDir,
                                   const std::string& givenFolder) {
  if (!givenFolder.empty()) {
    path_ = AbsolutePath(givenFolder);
  } else {
    const char* tmp = getenv("TMPDIR");
    // mkdtemp fills in the six X of this buffer in place, so afterwards pattern holds the real
    // name. With TMPDIR unset or empty and command "vms" it starts as /tmp/dmhost-vms.XXXXXX.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/dmhost-" + command + ".XXXXXX";
    if (!mkdtemp(&pattern[0])) throw InputError("cannot create a work folder " + pattern + ": " + ErrnoText(errno));
    path_ = pattern;
    // Set only on this branch, so a folder the caller gave is never deleted.
    temporary_ = true;
  }
  CopyPlan plan;
  plan.snapshotDir = snapshotDir;
  plan.workDir = path_;
  plan.stateDir = JoinPath(plan.workDir, "state");
  plan.storeNode = "localhost";
  std::string error;
  for (const std::string& dir : {CopyLogDir(plan.workDir), CopyJobResultsDir(plan.workDir)}) {
    if (!MakeDirs(dir, &error)) throw InputError(error);
  }
  if (!platform::Settings::LoadFromString(BuildCopySettings(plan), "dmhost " + command + " settings", &error)) {
    throw InputError("the settings built for the listing were refused: " + error);
  }
}

ServiceWorkspace::~ServiceWorkspace() {
  // Best effort on the way out: a folder left behind is only a leftover
  // in the temporary directory, and a destructor has no one to tell.
  std::string ignored;
  if (temporary_) (void)RemoveTree(path_, &ignored);
}

}  // namespace dmhost
