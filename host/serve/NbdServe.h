// dmhost serve's engine: runs nbdkit with this package's plugin over the
// disks of a stream, on a unix socket (or, when asked, a TCP port on
// loopback), until a stop signal or nbdkit's own end.
//
// nbdkit is started without a shell (its arguments are an argv, never a
// command line), with --exit-with-parent so it cannot outlive dmhost, and in
// the foreground so its end is seen. It is ready once it has written its
// pid file; a server that ends before that is reported with its exit code
// (its own messages are on standard error already).
#pragma once

#include <string>
#include <vector>

namespace dmhost {

struct ServeRequest {
  std::vector<std::string> streams;   // the stream, or each member of a set
  std::vector<std::string> bases;     // --base FILE
  std::vector<std::string> searches;  // --search DIR
  std::string disk;                   // --disk VM/disk ("" for every disk)
  std::string socket;                 // --socket PATH ("" for a private folder's)
  int port = 0;                       // --port N (0: the socket)
  std::string bind = "127.0.0.1";     // --bind ADDRESS with --port
  bool writable = false;              // --writable: one disk, writes to a throw-away overlay
};

// The nbdkit command line for `request` (without the program's path),
// serving on `socket` or the request's port, writing its pid to `pidFile`.
// Pure: for the tests and for the message printed.
std::vector<std::string> NbdkitArguments(const ServeRequest& request, const std::string& pluginPath,
                                         const std::string& socket, const std::string& pidFile);

// The plugin's path: the package's library folder when installed, else the
// build tree's lib/.
std::string NbdPluginPath();

// Refuses a socket path that exists and is not a socket, or is a socket
// someone listens on; removes a socket nobody listens on. False with the
// reason.
[[nodiscard]] bool PrepareSocketPath(const std::string& path, std::string* error);

// Serves until SIGINT/SIGTERM or until nbdkit ends; prints how to reach
// each disk on standard output. Returns the exit code.
int Serve(const ServeRequest& request);

}  // namespace dmhost
