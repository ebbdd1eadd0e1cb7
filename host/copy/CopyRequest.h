// What `dmhost copy` is asked to do, as its options give it; the copy's
// parts (volume copy, restart advice) take it without the command.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "host/util/ProgressLine.h"

namespace dmhost {

struct CopyRequest {
  std::string snapshotDir;
  std::string outPath;
  std::vector<std::string> vms;  // GUIDs as given; empty = every VM
  std::string sincePath;         // "" = a full copy
  std::vector<std::pair<std::string, uint64_t>> startExtents;
  uint64_t extentSize = 0;  // 0 = default
  std::string logDir;       // "" = DefaultWorkDir(outPath)
  std::string stateDir;     // "" = the default state folder
  ProgressMode progress = ProgressMode::kAuto;
  bool quiet = false;
  bool json = false;            // the summary as a JSON object
  bool dryRun = false;          // say what the copy would read and write, open nothing for writing
  bool force = false;           // replace an existing stream file
  bool volumes = false;         // the guest volumes in the VMs' partitions, not the disks
  bool usedBlocksOnly = false;  // with volumes: leave out the free blocks of ext volumes
  int streams = 0;              // --streams: 0 or 1 one stream, kAutoStreams, else that many (a set, StreamSet.h)
  std::string compression;      // "" = as the settings say (stored as is); "zstd", "zstd:LEVEL", "none"
};

// --streams auto: one stream per image disk, at most half the cores.
constexpr int kAutoStreams = -1;
constexpr int kMaxStreams = 64;

}  // namespace dmhost
