// Quoting of paths for commands the host prints for the user to run.
#pragma once

#include <string>

namespace dmhost {

// The text unchanged when it holds only safe characters, else in single
// quotes with embedded quotes escaped.
std::string ShellQuote(const std::string& text);

}  // namespace dmhost
