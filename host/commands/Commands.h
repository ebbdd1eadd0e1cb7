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
int CmdServe(const Args& args);
int CmdLs(const Args& args);
int CmdDump(const Args& args);
// restore --include/--exclude: only the chosen entries (SelectiveRestore.cpp).
int CmdRestoreSelected(const std::string& stream, const std::string& toDir, const std::vector<std::string>& includes,
                       const std::vector<std::string>& excludes, const std::vector<std::string>& bases,
                       const std::vector<std::string>& searchDirs);

// Prints the command's help and returns 0.
int PrintHelp(const std::string& command);

}  // namespace dmhost
