// The change ids a copy builds on, read from earlier streams and handed to
// the copy's job. Its own header so the stream readers that fill it need
// nothing of the copy.
#pragma once

#include <map>
#include <string>
#include <utility>

namespace dmhost {

// (VM GUID, disk name) -> change id of the disk's last complete copy.
typedef std::map<std::pair<std::string, std::string>, std::string> ChangeIdMap;

}  // namespace dmhost
