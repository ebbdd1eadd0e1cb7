// Steps of a source-path request that the extent and file-collection
// readers take alike: decoding the options, the processed-path test, the
// restore-option lookup and the VM header.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "interfaces/KYlog.h"
#include "interfaces/VirtualServerMessages.h"
#include "interfaces/vsArchive.h"

namespace requeststeps {

// Decodes `xml` into `options`; an empty or null text leaves them empty. An
// undecodable text is logged and the request goes on with empty options.
// Always 0.
int DecodeOptions(_KyLogDef* logDef, char const* xml, VirtualServer::SnapSrcPathOptions& options);

// True when `path` (null counts as "") is marked processed.
bool IsProcessed(std::map<std::string, bool> const& processed, char const* path);

// The entry of `options` for disk `name`, ignoring case: matched on the
// entry's snapDiskName in alternate-name mode, on its diskName otherwise.
// options.diskInfoList.end() when none matches.
std::vector<VirtualServer::SnapSrcPathDiskInfo>::iterator FindDiskOptions(
    std::string const& name, VirtualServer::SnapSrcPathOptions& options, bool alternate);

// The VM's header item "\<guid>" and its end-of-file marker; -1 with
// "Failed to send VM Header for [%s]" or "Failed to send VM EOF for [%s]".
int SendVMHeader(_KyLogDef* logDef, vsArchive* archive, std::string const& vmGuid);

}  // namespace requeststeps
