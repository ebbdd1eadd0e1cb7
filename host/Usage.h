// The help texts of dmhost: the command overview and one text per command,
// each ending with an example.
#pragma once

#include <string>

namespace dmhost {

std::string MainHelp();

// "" for an unknown command.
std::string CommandHelp(const std::string& command);

}  // namespace dmhost
