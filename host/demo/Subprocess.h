// Runs a program without a shell (the demo's qemu-img and qemu-io), with
// its standard output and error captured together.
#pragma once

#include <string>
#include <vector>

namespace dmhost {

// Exit status of the program, -1 when it could not be started or was
// killed; `output` receives what it printed (at most 1 MiB).
int RunProgram(const std::vector<std::string>& argv, std::string* output);

// True when `name` is an executable file in a folder of $PATH.
bool OnPath(const std::string& name);

}  // namespace dmhost
