// What an output name given on the command line (`--out`) stands for,
// decided before anything is opened.
//
// "-" and the names of this process's own descriptors (/dev/stdout,
// /dev/fd/N, /proc/self/fd/N, or a link that leads to one of them) are that
// descriptor: the stream is written through it, as the user's shell set it
// up. A FIFO, a character device or a socket (named or reached through a
// link) is opened as it is. Anything else is a file written under a
// temporary name and renamed over the name at the end; when the name is a
// link, that rename replaces the link, so a link that resolves to a regular
// file (or to nothing) is refused unless the caller was told to replace it.
//
// Nothing here throws except CheckOutputLink (InputError).
#pragma once

#include <string>

namespace dmhost {

enum class OutputKind {
  kFile,        // a regular file or a new name: temporary name, then rename
  kInPlace,     // a FIFO, character device or socket: opened as it is
  kDescriptor,  // one of this process's descriptors: duplicated and written
};

struct OutputTarget {
  OutputKind kind = OutputKind::kFile;
  int descriptor = -1;   // kDescriptor: the descriptor the name stands for
  bool viaLink = false;  // the name itself is a symbolic link
};

// `followLink` false: a link at the name is the file to replace (names the
// program made up itself), never followed to a descriptor or a device.
OutputTarget ResolveOutput(const std::string& path, bool followLink = true);

// Throws InputError when `path` is a link that a file output would replace
// (it resolves to a regular file, a folder or nothing) and `replaceLink` is
// false.
void CheckOutputLink(const std::string& path, bool replaceLink);

// The folder a job's logs go to when none is given: "<path>.logs" beside a
// file or FIFO output; for standard output and devices, whose names say
// nothing about where logs belong, "logs" beside the default state folder.
std::string DefaultWorkDir(const std::string& outPath);

// Points this process's standard output at its standard error, so that no
// line of text can reach a stream written to standard output. Idempotent.
void SendTextToStandardError();

}  // namespace dmhost
