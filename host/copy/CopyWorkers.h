// `dmhost copy --streams N`: N readers at once, each on its own thread with
// its own plug-in reader, pipeline endpoint and stream of the set
// (StreamSet.h), taking requests from one shared queue.
//
// The work is handed out per disk: a VM's first request, `<VM GUID>`,
// sends its configuration files and its first image disk; each further
// image disk is a request `<VM GUID>\<disk>` of its own. Every request's
// options mark the VM's other disks done, so each disk, and each
// configuration file, is in exactly one stream of the set. Folder disks
// follow as in a copy into one stream: one file-collection request per VM
// that has them, from a second queue, taken by whichever stream is free.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "host/copy/CopyJob.h"
#include "host/copy/RestartAdvice.h"
#include "host/job/JobSession.h"

namespace dmhost {

// Runs the copy into `streams` streams (2 or more) named after
// options.outPath, then prints what RunSession prints. Throws InputError
// when a stream cannot be created.
int RunCopySet(const CopyPlan& plan, const ImageDiskMap& imageDisks, int streams, SessionOptions options,
               const RestartCommand& restart, SessionResult* result);

}  // namespace dmhost
