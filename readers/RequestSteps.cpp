#include "readers/RequestSteps.h"

#include <strings.h>

#include "readers/ItemNames.h"

namespace requeststeps {

int DecodeOptions(_KyLogDef* logDef, char const* xml, VirtualServer::SnapSrcPathOptions& options) {
  if (!xml || !*xml) return 0;
  if (!options.Decode(xml)) {
    KYlog(logDef, 1,
          "failed to decode VirtualServer::SnapSrcPathOptions. Incremental replication is not possible in this job. "
          "XML string [%s]",
          xml);
  }
  return 0;
}

bool IsProcessed(std::map<std::string, bool> const& processed, char const* path) {
  auto it = processed.find(path ? path : "");
  return it != processed.end() && it->second;
}

std::vector<VirtualServer::SnapSrcPathDiskInfo>::iterator FindDiskOptions(
    std::string const& name, VirtualServer::SnapSrcPathOptions& options, bool alternate) {
  auto& list = options.diskInfoList;
  for (auto it = list.begin(); it != list.end(); ++it) {
    const std::string& key = alternate ? it->snapDiskName : it->diskName;
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return it;
  }
  return list.end();
}

int SendVMHeader(_KyLogDef* logDef, vsArchive* archive, std::string const& vmGuid) {
  KYlog(logDef, 1, "Sending VM [%s]", vmGuid.c_str());
  if (!archive) {
    KYlog(logDef, 1, "Failed to send VM Header for [\\%s]: the reader has no stream writer", vmGuid.c_str());
    return -1;
  }
  std::string name;
  if (!itemnames::Format(logDef, &name, {vmGuid})) return -1;
  int status = archive->sendFileHeader(name, 0, 0, true, false, false, 0, 0, 0, 0, false, true, false);
  if (archive->isError(status)) {
    KYlog(logDef, 1, "Failed to send VM Header for [%s]", name.c_str());
    return -1;
  }
  status = archive->sendEOF(true, 0);
  if (archive->isError(status)) {
    KYlog(logDef, 1, "Failed to send VM EOF for [%s]", name.c_str());
    return -1;
  }
  return 0;
}

}  // namespace requeststeps
