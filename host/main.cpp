// dmhost: the data mover host of the virtual-server data readers. Loads the
// plug-in, drives a reader over a snapshot folder or a job file into a
// stream, and lists, verifies and restores streams (docs/host.md).
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "host/Usage.h"
#include "host/commands/Commands.h"
#include "host/util/HostError.h"
#include "host/util/ProcessLimits.h"
#include "host/util/StopSignals.h"
#include "host/util/Version.h"

namespace dmhost {

// Returns the exit code itself, so a caller can end with `return PrintHelp(name)`.
int PrintHelp(const std::string& command) {
  std::fputs(CommandHelp(command).c_str(), stdout);
  return kExitOk;
}

namespace {

typedef int (*Command)(const Args&);

struct CommandEntry {
  const char* name;
  Command run;
};

// Dispatch compares the typed name with these entries exactly and in order, so a command missing
// here is answered as unknown.
const CommandEntry kCommands[] = {
    {"copy", CmdCopy},     {"files", CmdFiles},     {"run", CmdRun},           {"list", CmdList},
    {"verify", CmdVerify}, {"restore", CmdRestore}, {"password", CmdPassword}, {"demo", CmdDemo},
    {"vms", CmdVms},       {"volumes", CmdVolumes}, {"serve", CmdServe},       {"ls", CmdLs},
    {"dump", CmdDump},
};

// Help that was asked for goes to standard output with kExitOk; help shown because no command was
// given goes to standard error with kExitBadInput.
int Dispatch(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(MainHelp().c_str(), stderr);
    return kExitBadInput;
  }
  std::string name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") {
    // `help copy` prints the text of copy; a name without help text falls through to the main
    // help.
    if (name == "help" && argc > 2 && !CommandHelp(argv[2]).empty()) return PrintHelp(argv[2]);
    std::fputs(MainHelp().c_str(), stdout);
    return kExitOk;
  }
  if (name == "--version" || name == "version") {
    std::printf("%s\n", VersionText().c_str());
    return kExitOk;
  }
  // Skips the program and command names: `dmhost copy a b` passes {a, b}. argc is at least 2 here,
  // so the range is valid.
  Args args(argv + 2, argv + argc);
  for (const CommandEntry& c : kCommands) {
    if (name != c.name) continue;
    // Bad usage and bad input become kExitBadInput here; other standard exceptions travel on to
    // main, which returns kExitFailed.
    try {
      return c.run(args);
    } catch (const UsageError& e) {
      std::fprintf(stderr, "dmhost %s: %s\nRun 'dmhost %s --help' for its usage.\n", e.command().c_str(), e.what(),
                   e.command().c_str());
      return kExitBadInput;
    } catch (const InputError& e) {
      std::fprintf(stderr, "dmhost %s: %s\n", c.name, e.what());
      return kExitBadInput;
    }
  }
  std::fprintf(stderr, "dmhost: unknown command '%s'\n\n%s", name.c_str(), MainHelp().c_str());
  return kExitBadInput;
}

}  // namespace

}  // namespace dmhost

int main(int argc, char** argv) {
  // Ignored before a command runs, so writing to a closed pipe fails with EPIPE instead of ending
  // the process.
  dmhost::IgnoreSigpipe();
  dmhost::PrepareProcessLimits();
  try {
    return dmhost::Dispatch(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dmhost: internal error: %s\n", e.what());
    return dmhost::kExitFailed;
  }
}
