// The index a copy leaves beside each stream file it keeps, so that ls,
// dump and restore --include of a fresh copy need no pass of their own.
// Only a regular file output gets one: a stream into a pipe, a FIFO or a
// device has its index built later, from the file the user kept, by the
// first command that reads it through an index. Each stream of a set is
// a file of its own and gets its own index.
#pragma once

#include <string>

namespace dmhost {

// Builds the index of the complete stream in `streamFile` (its temporary
// name, read before it is renamed) as IndexPathFor(`finalPath`). A failure
// is not the copy's: it is said on standard error, and the index is built
// when the stream is first read through one.
void WriteStreamIndex(const std::string& streamFile, const std::string& finalPath);

}  // namespace dmhost
