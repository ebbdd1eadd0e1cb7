// dmhost serve: the disks of a stream over NBD, through nbdkit and this
// package's plugin (the engine is host/serve/NbdServe).
#include <string>

#include "host/commands/Commands.h"
#include "host/serve/NbdServe.h"
#include "host/util/ArgParser.h"
#include "host/util/HostError.h"

namespace dmhost {

int CmdServe(const Args& args) {
  ArgParser parser(
      "serve",
      {{"base", true, true}, {"search", true, true}, {"disk"}, {"socket"}, {"port"}, {"bind"}, {"writable", false}}, 1,
      64);
  ParsedArgs a = parser.Parse(args);
  if (a.help()) return PrintHelp("serve");
  ServeRequest request;
  request.streams = a.positional();
  request.bases = a.All("base");
  request.searches = a.All("search");
  request.disk = a.Get("disk");
  request.socket = a.Get("socket");
  request.writable = a.Has("writable");
  if (a.Has("port")) {
    unsigned long long port = ParseCount("serve", "--port", a.Get("port"));
    if (port == 0 || port > 65535) throw UsageError("serve", "--port takes a port number from 1 to 65535");
    request.port = static_cast<int>(port);
    if (a.Has("socket")) throw UsageError("serve", "--socket and --port exclude each other");
  } else if (a.Has("bind")) {
    throw UsageError("serve", "--bind takes effect with --port only");
  }
  request.bind = a.Get("bind", "127.0.0.1");
  if (request.writable && request.disk.empty()) {
    // One overlay per server: nbdkit's cow filter keeps one for all exports.
    throw UsageError("serve", "--writable serves one disk: name it with --disk VM/disk");
  }
  return Serve(request);
}

}  // namespace dmhost
