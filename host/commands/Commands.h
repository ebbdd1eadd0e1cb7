// The dmhost commands. Each takes the arguments after its name and returns
// the exit code; UsageError and InputError escape to main (exit 2).
#pragma once

#include <string>
#include <vector>

namespace dmhost {

typedef std::vector<std::string> Args;

int CmdCopy(const Args& args);
int CmdFiles(const Args& args);
int CmdRun(const Args& args);
int CmdList(const Args& args);
int CmdVerify(const Args& args);
int CmdRestore(const Args& args);
int CmdPassword(const Args& args);
int CmdDemo(const Args& args);
int CmdVms(const Args& args);
int CmdVolumes(const Args& args);

// Prints the command's help and returns 0.
int PrintHelp(const std::string& command);

}  // namespace dmhost
