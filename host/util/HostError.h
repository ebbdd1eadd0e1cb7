// The host's failures and its exit codes.
//
// Commands throw UsageError for a bad command line and InputError for an
// input file that cannot be used (both exit 2); the message of an InputError
// starts with the file's name. A job or a check that fails is not an
// exception: the command prints what failed and returns kExitFailed.
#pragma once

#include <stdexcept>
#include <string>

namespace dmhost {

enum ExitCode {
  kExitOk = 0,
  kExitFailed = 1,    // the job or a check failed
  kExitBadInput = 2,  // bad usage or a bad input file
};

// Bad command line; `command` names the command whose help to point at.
class UsageError : public std::runtime_error {
 public:
  UsageError(const std::string& command, const std::string& what) : std::runtime_error(what), command_(command) {}
  const std::string& command() const { return command_; }

 private:
  std::string command_;
};

// An input file (settings, job, stream, snapshot folder) that cannot be
// used. The text is "<file>: <problem>" or "<file>:<line>: <problem>".
class InputError : public std::runtime_error {
 public:
  explicit InputError(const std::string& what) : std::runtime_error(what) {}
};

}  // namespace dmhost
