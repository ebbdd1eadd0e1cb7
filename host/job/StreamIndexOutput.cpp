/*
 * Builds a stream's index and turns a failure into a notice on standard error, so the caller gets
 * no result to check.
 */
#include "host/job/StreamIndexOutput.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "host/util/FileUtil.h"
#include "platform/streamsource/IndexedStream.h"
#include "platform/streamsource/StreamIndexBuilder.h"

namespace dmhost {

// The stream is read under its temporary name, but the index is made for finalPath, the name it
// will have after the rename.
void WriteStreamIndex(const std::string& streamFile, const std::string& finalPath) {
  const std::string indexPath = streamsource::IndexPathFor(finalPath);
  int fd = ::open(streamFile.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  std::string why;
  if (fd < 0) {
    why = "cannot open " + streamFile + ": " + ErrnoText(errno);
  } else {
    streamsource::BuildResult built;
    if (streamsource::BuildStreamIndex(fd, finalPath, indexPath, nullptr, &built, &why)) why.clear();
    ::close(fd);
  }
  // An empty reason stands for success.
  if (!why.empty()) {
    std::fprintf(stderr, "dmhost: %s not written (%s); it is built when the stream is first read through it\n",
                 indexPath.c_str(), why.c_str());
  }
}

}  // namespace dmhost
