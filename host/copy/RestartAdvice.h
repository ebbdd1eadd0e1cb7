// What a stopped copy tells its user to run to finish it: for a copy into
// one stream, into a set of streams, and of guest volumes. Every advice
// repeats the stopped copy's own options (RestartParts), so each is built
// here, from one list of them, and returned as the text printed on stderr.
// Nothing here fails; the texts name only what the caller hands in.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "host/copy/CopyJob.h"
#include "host/copy/CopyRequest.h"
#include "host/job/CopyTracker.h"

namespace dmhost {

// What every restart command of a stopped copy repeats.
struct RestartCommand {
  std::string prefix;   // "dmhost copy --snapshot DIR"
  std::string options;  // " --since ... --extent-size ..." of the stopped copy
  std::string outPath;  // the stopped copy's stream (a set's first stream)
};

// The parts of the stopped copy's command line that every restart repeats.
RestartCommand RestartParts(const CopyRequest& request);

// VM GUID -> its image disks (FolderDisks.h: ImageDisksOf), .vmx order.
typedef std::map<std::string, std::vector<std::string>> ImageDiskMap;

// Where a copy into one stream stopped, as its tracker saw it.
struct StreamStop {
  std::string cutVM;                   // the last VM header written; "" before the first
  const DiskProgress* disk = nullptr;  // the disk being written when it stopped
};

// A disk of a set whose stream was cut after `lastExtent`.
struct CutDisk {
  std::string disk;
  uint64_t lastExtent = 0;
};

// Where a copy into a set of streams stopped.
struct SetStop {
  int streams = 0;
  const ImageDiskMap* imageDisks = nullptr;
  std::set<std::string> incompleteVMs;               // a request of theirs is not done
  std::map<std::string, std::vector<CutDisk>> cuts;  // VM GUID -> its disks cut mid-way
};

std::string StreamRestartAdvice(const RestartCommand& restart, const CopyPlan& plan, const StreamStop& stop);
std::string SetRestartAdvice(const RestartCommand& restart, const CopyPlan& plan, const SetStop& stop);
std::string VolumeRestartAdvice(const CopyRequest& request, const CopyPlan& plan, const RestartCommand& restart);

// Writes an advice to stderr.
void PrintRestartAdvice(const std::string& advice);

}  // namespace dmhost
