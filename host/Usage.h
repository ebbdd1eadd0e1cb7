// The help texts of dmhost: the command overview and one text per command,
// each ending with an example.
#pragma once

#include <string>

namespace dmhost {

std::string MainHelp();

// "dmhost <version> (stream format <major>.<minor>)": what --version prints
// and the first line each job logs.
std::string VersionText();
// "" for an unknown command.
std::string CommandHelp(const std::string& command);

}  // namespace dmhost
