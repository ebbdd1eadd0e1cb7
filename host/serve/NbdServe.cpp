/*
 * Serves the disks of streams over NBD by running nbdkit with a plugin as a child process. Serve
 * first checks the streams, the wanted disk, the plugin and the socket path, then builds the
 * argument list and forks. The parent loops, watching for the child's end, for the pid file that
 * shows the server is ready, and for a stop signal. The stop signals must be blocked before the
 * fork and the loop, and the private folder holding the pid file and the default socket is removed
 * at the end.
 */
#include "host/serve/NbdServe.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "host/util/FileUtil.h"
#include "host/util/HostError.h"
#include "host/util/ShellQuote.h"
#include "platform/streamsource/IndexedStream.h"

namespace dmhost {

namespace {

const char kPluginFile[] = "nbdkit-dmhost-plugin.so";

// Export names in a URI's path: unreserved bytes and '/' stay, the rest is
// percent-encoded (a display name may hold spaces).
std::string UriPath(const std::string& name) {
  // The loop variable is unsigned so that bytes above 127 index kHex correctly and are valid for
  // isalnum. A space is 0x20, its halves 2 and 0, so "vm 1/disk" becomes "vm%201/disk".
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string DiskUri(const ServeRequest& request, const std::string& socket, const std::string& disk) {
  if (request.port > 0) return "nbd://" + request.bind + ":" + std::to_string(request.port) + "/" + UriPath(disk);
  return "nbd+unix:///" + UriPath(disk) + "?socket=" + socket;
}

// The disks each stream holds, "VM/disk", in stream order; opening builds a
// missing index once here rather than in the server.
std::vector<std::string> DisksOf(const std::vector<std::string>& streams) {
  // One stream that cannot be opened ends the whole call with its error. Each stream is closed
  // again at the end of its turn; just the names are kept.
  std::vector<std::string> disks;
  for (const std::string& path : streams) {
    std::string note, error;
    auto stream = streamsource::IndexedStream::Open(path, &note, &error);
    if (!stream) throw InputError(error);
    if (!note.empty()) std::fprintf(stderr, "%s\n", note.c_str());
    const streamsource::StreamIndex& index = stream->Index();
    for (uint64_t i = 0; i < index.DiskCount(); ++i) {
      streamsource::DiskEntry d = index.Disk(i);
      disks.push_back(d.vm + "/" + d.name);
    }
  }
  return disks;
}

// A private folder (mode 0700) for the pid file and the default socket.
std::string MakePrivateFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // A relative or unset XDG_RUNTIME_DIR falls back to /tmp, so the paths built on this folder are
  // absolute.
  std::string base = (runtime != nullptr && runtime[0] == '/') ? runtime : "/tmp";
  std::string templ = base + "/dmhost-serve-XXXXXX";
  // mkdtemp overwrites the six X characters in place, so it needs a writable buffer that ends in a
  // null byte.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    throw InputError(base + ": cannot make a private folder for the server: " + ErrnoText(errno));
  }
  return buf.data();
}

// The size is tested too, because the pid file exists for a moment before its number is written;
// an empty file does not count as ready yet.
bool FileHasBytes(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// `disks` must not be empty, since front() supplies the example commands; Serve refuses an empty
// list earlier. The URI is quoted because the unix form holds a '?', which a shell could expand.
void PrintHowToReach(const ServeRequest& request, const std::string& socket, const std::vector<std::string>& disks) {
  std::printf("serving %zu disk%s of %s%s\n", disks.size(), disks.size() == 1 ? "" : "s", request.streams[0].c_str(),
              request.writable ? " (writes go to a throw-away overlay; the stream is never written)" : ", read-only");
  for (const std::string& d : disks) std::printf("  %s\n", DiskUri(request, socket, d).c_str());
  const std::string first = ShellQuote(DiskUri(request, socket, disks.front()));
  std::printf(
      "\nCopy a disk out:        qemu-img convert -f raw %s disk.raw\n"
      "Attach it as a device:  qemu-nbd --read-only -f raw -c /dev/nbd0 %s\n"
      "An overlay that lasts:  qemu-img create -f qcow2 -b %s -F raw overlay.qcow2\n"
      "List the disks:         nbdinfo --list %s\n"
      "Press Ctrl-C to stop the server.\n",
      first.c_str(), first.c_str(), first.c_str(), first.c_str());
  // Flushed at once because Serve goes on running: with standard output piped, the text would
  // otherwise sit in the buffer until the end.
  std::fflush(stdout);
}

}  // namespace

// The order matters to nbdkit: its own options come before the plugin path, and the key=value
// parameters after it go to the plugin. --exit-with-parent ends the server if this process dies
// without stopping it.
std::vector<std::string> NbdkitArguments(const ServeRequest& request, const std::string& pluginPath,
                                         const std::string& socket, const std::string& pidFile) {
  std::vector<std::string> args = {"--foreground", "--exit-with-parent", "-P", pidFile};
  if (request.port > 0) {
    args.insert(args.end(), {"-p", std::to_string(request.port), "-i", request.bind});
  } else {
    args.insert(args.end(), {"-U", socket});
  }
  // The cow filter keeps clients' writes in a temporary overlay above the plugin; -r refuses
  // writes altogether. Exactly one of the two is passed.
  if (request.writable) {
    args.push_back("--filter=cow");
  } else {
    args.push_back("-r");
  }
  args.push_back(pluginPath);
  for (const std::string& s : request.streams) args.push_back("stream=" + AbsolutePath(s));
  for (const std::string& b : request.bases) args.push_back("base=" + AbsolutePath(b));
  for (const std::string& d : request.searches) args.push_back("search=" + AbsolutePath(d));
  if (!request.disk.empty()) args.push_back("disk=" + request.disk);
  return args;
}

std::string NbdPluginPath() { return PackageLibraryPath(kPluginFile); }

// Makes `path` free for the server to bind. Nothing there is fine; a socket is removed if a trial
// connection shows that nobody listens on it; whatever else is there is left alone and refused.
// lstat does not follow links, so a link to a socket is refused as well.
bool PrepareSocketPath(const std::string& path, std::string* error) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    *error = path + ": " + ErrnoText(errno);
    return false;
  }
  if (!S_ISSOCK(st.st_mode)) {
    *error = path + ": exists and is not a socket: refused (name a new path with --socket)";
    return false;
  }
  sockaddr_un addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  // The path must leave room for a closing null byte, which the memset above supplies. With a
  // sun_path of 108 bytes, as on Linux, 107 characters is the longest that passes.
  if (path.size() >= sizeof(addr.sun_path)) {
    *error = path + ": too long for a unix socket's path";
    return false;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = path + ": " + ErrnoText(errno);
    return false;
  }
  const int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  // Saved before close, which may change errno; the decisions below depend on the value connect
  // left.
  const int err = errno;
  close(fd);
  if (rc == 0) {
    *error = path + ": a server is listening on this socket already: refused";
    return false;
  }
  // ECONNREFUSED from an existing unix socket means no process is listening. Other errors, such as
  // a lack of permission, prove nothing about that, so the socket stays.
  if (err != ECONNREFUSED) {
    *error = path + ": cannot tell whether the socket is in use: " + ErrnoText(err);
    return false;
  }
  if (unlink(path.c_str()) != 0) {  // left by a server that is gone
    *error = path + ": cannot remove the stale socket: " + ErrnoText(errno);
    return false;
  }
  return true;
}

int Serve(const ServeRequest& request) {
  if (request.streams.empty()) throw InputError("no stream to serve");
  std::vector<std::string> disks = DisksOf(request.streams);
  if (!request.disk.empty()) {
    bool found = false;
    // The name must equal a full "VM/disk" entry. The list is then cut to that one disk, so the
    // printed count and URIs match what the server is told to offer.
    for (const std::string& d : disks) found = found || d == request.disk;
    if (!found) {
      std::string known;
      for (const std::string& d : disks) known += (known.empty() ? "" : ", ") + d;
      throw InputError(request.streams[0] + ": no disk " + request.disk + " (the stream holds: " + known + ")");
    }
    disks = {request.disk};
  }
  if (disks.empty()) throw InputError(request.streams[0] + ": the stream holds no disk to serve");
  const std::string plugin = NbdPluginPath();
  if (access(plugin.c_str(), R_OK) != 0) throw InputError(plugin + ": the NBD plugin is missing: " + ErrnoText(errno));

  // Made after the checks above, so their failures leave no folder behind; a refused socket path
  // removes it again below.
  const std::string folder = MakePrivateFolder();
  std::string socketPath = request.socket.empty() ? folder + "/nbd.sock" : AbsolutePath(request.socket);
  std::string error;
  // With a port the socket path is neither prepared nor handed to nbdkit.
  if (request.port == 0 && !PrepareSocketPath(socketPath, &error)) {
    std::string ignored;
    (void)RemoveTree(folder, &ignored);
    throw InputError(error);
  }
  const std::string pidFile = folder + "/nbdkit.pid";
  std::vector<std::string> args = NbdkitArguments(request, plugin, socketPath, pidFile);

  // The stop signals are taken with sigtimedwait in the loop below, so no
  // handler runs; nbdkit gets them unblocked again before exec.
  sigset_t stops, previous;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  // Blocked before the fork, so a stop signal that arrives before the loop stays pending until
  // sigtimedwait takes it, instead of ending this process with its folder still in place.
  sigprocmask(SIG_BLOCK, &stops, &previous);

  std::vector<char*> argv;
  std::string program = "nbdkit";
  argv.push_back(&program[0]);
  // argv points into `program` and `args`, so neither may change before the exec. The null entry
  // below ends the list for execvp.
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t child = fork();
  if (child == 0) {
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    // A server's output never mixes with dmhost's own standard output.
    dup2(STDERR_FILENO, STDOUT_FILENO);
    execvp(argv[0], argv.data());
    std::fprintf(stderr, "dmhost serve: cannot run nbdkit: %s (Debian package nbdkit)\n", std::strerror(errno));
    // _exit skips the exit handlers and stdio buffers copied from the parent. The parent then sees
    // exit code 127 with no pid file and reports that nbdkit ended before it was ready.
    _exit(127);
  }
  if (child < 0) {
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    throw InputError(std::string("cannot start nbdkit: ") + std::strerror(errno));
  }

  bool ready = false;
  int code = kExitOk;
  int status = 0;
  bool exited = false;
  while (true) {
    // WNOHANG returns at once while the child runs, so one loop can watch the child, the pid file
    // and the signals.
    pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) {
      exited = true;
      break;
    }
    if (!ready && FileHasBytes(pidFile)) {
      ready = true;
      PrintHowToReach(request, socketPath, disks);
    }
    // The wait for a signal doubles as the loop's pause: 100 ms at most, after which sigtimedwait
    // returns -1 and the checks run again. A stop signal ends the pause early.
    timespec tick = {0, 100 * 1000 * 1000};
    int signo = sigtimedwait(&stops, nullptr, &tick);
    if (signo == SIGINT || signo == SIGTERM) {
      std::fprintf(stderr, "dmhost serve: %s: stopping the server\n", signo == SIGINT ? "SIGINT" : "SIGTERM");
      kill(child, SIGTERM);
      break;
    }
  }
  // `exited` is false when a stop signal ended the loop; the child is then awaited without a time
  // limit and the result stays kExitOk. A child that ended by itself counts as a success if it had
  // been ready and exited with 0. One killed by a signal is reported as exit -1.
  if (!exited) {
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Stopped by the user: a clean end.
  } else if (!ready || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "dmhost serve: nbdkit ended %s (exit %d)\n", ready ? "early" : "before it was ready",
                 WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    code = kExitFailed;
  }
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  // Applies to the default socket, which must go before its folder does. A socket the caller named
  // is not removed here; if it is left behind, PrepareSocketPath clears it at the next start.
  if (request.socket.empty()) unlink(socketPath.c_str());
  std::string ignored;
  (void)RemoveTree(folder, &ignored);
  return code;
}

}  // namespace dmhost
