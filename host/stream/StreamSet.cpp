#include "host/stream/StreamSet.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "host/stream/PreviousStream.h"
#include "host/util/FileUtil.h"
#include "host/util/HostError.h"
#include "host/util/ScopedFd.h"
#include "platform/stream/StreamDecoder.h"

namespace dmhost {

namespace {

enum class StartRead { kNoStream, kRead, kNotRegular, kMissing };

// The job token of the start record of the stream at `path`, opened as a
// regular file only (no link followed for the streams named after the
// first, never a FIFO that reading would drain).
StartRead ReadStartToken(const std::string& path, bool followLink, std::string* token) {
  struct stat st;
  // Looked at before the open: opening a FIFO's reading end would disturb its writer.
  if ((followLink ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0) {
    return errno == ENOENT ? StartRead::kMissing : StartRead::kNotRegular;
  }
  if (!S_ISREG(st.st_mode)) return StartRead::kNotRegular;
  ScopedFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW)));
  if (!fd.valid()) return errno == ENOENT ? StartRead::kMissing : StartRead::kNotRegular;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return StartRead::kNotRegular;
  vsstream::RecordReader reader(fd.get());
  vsstream::Record record;
  if (!reader.Next(&record) || record.type != vsstream::RecordType::kStart) return StartRead::kNoStream;
  *token = record.start.identity.jobToken;
  return StartRead::kRead;
}

}  // namespace

std::string SetMemberPath(const std::string& first, int k) { return k <= 1 ? first : first + "." + std::to_string(k); }

namespace {

// Why `member` cannot be stream k of the set `first` begins (at `path`);
// "" when it is.
std::string MemberProblem(const std::string& path, const SetPlace& first, int k) {
  const std::string member = SetMemberPath(path, k);
  const std::string what = "stream " + std::to_string(k) + " of the set of " + std::to_string(first.count) + " that " +
                           path + " begins, " + member;
  std::string token;
  switch (ReadStartToken(member, false, &token)) {
    case StartRead::kMissing:
      return what + ", is missing";
    case StartRead::kNotRegular:
      return what + ", is not a regular file (a link, a folder or a device is not read as one)";
    case StartRead::kNoStream:
      return what + ", does not begin with a stream's start record";
    case StartRead::kRead:
      break;
  }
  SetPlace place;
  if (!ParseSetToken(token, &place)) return what + ", is not: it is no stream of a set";
  if (place.setId != first.setId || place.number != k || place.count != first.count) {
    return what + ", is not: it is stream " + std::to_string(place.number) + " of " + std::to_string(place.count) +
           " of " + (place.setId == first.setId ? "this set" : "another copy's set");
  }
  return "";
}

// FindSetMembers, with the place of `path` in its set in *first (count 0
// for a stream that begins none).
bool FindMembers(const std::string& path, std::vector<std::string>* members, std::string* note, std::string* error,
                 SetPlace* first) {
  members->assign(1, path);
  note->clear();
  *first = SetPlace();
  std::string token;
  // Standard input is one stream, read once: a set is named by its file.
  if (path == "-") return true;
  if (ReadStartToken(path, true, &token) != StartRead::kRead || !ParseSetToken(token, first)) {
    *first = SetPlace();
    return true;
  }
  if (first->number != 1) {
    *note = path + " is stream " + std::to_string(first->number) + " of a set of " + std::to_string(first->count) +
            " streams; only this stream is read (name the set's first stream for all of them)";
    return true;
  }
  for (int k = 2; k <= first->count; ++k) {
    *error = MemberProblem(path, *first, k);
    if (!error->empty()) return false;
    members->push_back(SetMemberPath(path, k));
  }
  return true;
}

}  // namespace

bool FindSetMembers(const std::string& path, std::vector<std::string>* members, std::string* note, std::string* error) {
  SetPlace first;
  return FindMembers(path, members, note, error, &first);
}

int ForEachSetMember(const std::string& command, const std::string& path,
                     const std::function<int(const std::string& member, int k, int n)>& one) {
  std::vector<std::string> members;
  std::string note, error;
  SetPlace first;
  if (!FindMembers(path, &members, &note, &error, &first)) throw InputError(error);
  if (!note.empty()) std::fprintf(stderr, "dmhost %s: %s\n", command.c_str(), note.c_str());
  int worst = kExitOk;
  const int n = static_cast<int>(members.size());
  for (int k = 1; k <= n; ++k) {
    // Looked at again when its turn comes: the streams before it may have
    // taken long, and what is at its name now is what gets opened.
    const std::string problem = k > 1 ? MemberProblem(path, first, k) : "";
    if (!problem.empty()) {
      std::fprintf(stderr, "dmhost %s: %s\n", command.c_str(), problem.c_str());
      if (k < n) std::fprintf(stderr, "dmhost %s: streams %d to %d of the set are not read\n", command.c_str(), k, n);
      return std::max(worst, static_cast<int>(kExitBadInput));
    }
    worst = std::max(worst, one(members[static_cast<size_t>(k - 1)], k, n));
  }
  return worst;
}

bool ReadSetChangeIds(const std::string& path, ChangeIdMap* changeIds, std::string* error) {
  std::vector<std::string> members;
  std::string note;
  if (!FindSetMembers(path, &members, &note, error)) return false;
  changeIds->clear();
  for (const std::string& member : members) {
    ChangeIdMap one;
    if (!ReadChangeIds(member, &one, error)) return false;
    for (const auto& entry : one) (*changeIds)[entry.first] = entry.second;
  }
  return true;
}

}  // namespace dmhost
