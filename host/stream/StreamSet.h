// A set of streams: what `dmhost copy --streams N` writes, one stream per
// reader, named by the first: STREAM, STREAM.2, ... STREAM.N.
//
// Each stream of a set carries, as the job token of its start record,
// "dmhost-set <set id> <k>/<N>": the set's id (random, 16 hex digits), its
// own number and the number of streams. A stream of one (every copy without
// --streams) has no such token. So a set is found from its first stream
// alone, a missing stream is named, and a stream left from another copy
// (another id, or another place in its set) is refused rather than read
// as one of this set.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/stream/ChangeIdMap.h"
#include "host/stream/SetToken.h"

namespace dmhost {

// "STREAM" for k = 1, "STREAM.k" after it.
std::string SetMemberPath(const std::string& first, int k);

// The streams of the set whose first stream is `path`, in order; {path}
// alone for a stream that is no set's, or that cannot be read (the
// command reading it reports that as it does for any stream). A later
// stream of a set named alone is read alone: *note then says so. False
// with the reason in *error when a stream of the set is missing, is not
// a regular file, or belongs to another set or place.
[[nodiscard]] bool FindSetMembers(const std::string& path, std::vector<std::string>* members, std::string* note,
                                  std::string* error);

// Runs `one` on each stream of the set that `path` begins (the stream
// alone when it begins none), in order; returns the highest exit code.
// `command` names the command in the note and the error: a stream of the
// set that is missing or another's throws InputError.
int ForEachSetMember(const std::string& command, const std::string& path,
                     const std::function<int(const std::string& member, int k, int n)>& one);

// ReadChangeIds (PreviousStream.h) over every stream of the set that
// `path` begins: a disk's notice is in the stream that copied it.
[[nodiscard]] bool ReadSetChangeIds(const std::string& path, ChangeIdMap* changeIds, std::string* error);

}  // namespace dmhost
