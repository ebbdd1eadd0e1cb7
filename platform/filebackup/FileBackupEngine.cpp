// The local file backup engine: one listed path at a time, mapped to the
// volume's mount folder, opened without following links and sent as one
// file-engine item through its own archive writer.
#include "interfaces/FileBackupEngine.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "interfaces/CPipelayer.h"
#include "interfaces/KyEvent.h"
#include "interfaces/PathTests.h"
#include "interfaces/vsArchive.h"
#include "platform/app/PlatformLog.h"
#include "platform/filebackup/VolumeEntry.h"
#include "platform/settings/Settings.h"

namespace {

constexpr size_t kMaxLine = 64 * 1024;         // longer lines are passed over
constexpr long long kDefaultBuffer = 1 << 20;  // bytes read and sent per data record
constexpr long long kMaxBuffer = 64LL << 20;

// The client path the header carries: as listed, without one final "/".
std::string EntryName(const std::string& line) {
  // "/a/b/" becomes "/a/b", while "/" alone stays as it is and does not become an empty name.
  if (line.size() > 1 && line.back() == '/') return line.substr(0, line.size() - 1);
  return line;
}

// An empty tail matches nothing. Without that test an unset sFailReadAt would cut every file
// short.
bool EndsWith(const std::string& text, const std::string& tail) {
  return !tail.empty() && text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Up to `chunk` bytes of the entry at `offset`, from its host file or its
// reader in a partition volume, into `buffer`: false with `error` on a
// failure ("" when interrupted and worth repeating), `*got` then holding
// what was read before it; `*got` 0 at the end.
bool ReadChunk(filebackup::VolumeEntry& entry, size_t chunk, uint64_t offset, char* buffer, size_t* got,
               std::string* error) {
  *got = 0;
  if (entry.reader) {
    if (!entry.reader->ReadAt(offset, buffer, chunk, got, error)) {
      if (error->empty()) *error = "read failed";
      return false;
    }
    return true;
  }
  ssize_t n = pread(entry.fd, buffer, chunk, static_cast<off_t>(offset));
  if (n < 0) {
    *error = errno == EINTR ? std::string() : std::strerror(errno);
    return false;
  }
  *got = static_cast<size_t>(n);
  return true;
}

// Where the entry's next data lies at or after `offset` (NextData of the
// seam); a host file is all data.
void NextData(filebackup::VolumeEntry& entry, uint64_t offset, uint64_t size, uint64_t* start, uint64_t* end) {
  if (entry.reader) {
    entry.reader->NextData(offset, start, end);
    *end = std::min(*end, size);
    *start = std::min(std::max(*start, offset), size);
    return;
  }
  *start = offset;
  *end = size;
}

}  // namespace

// State of the engine between calls. line and entry describe the current list line; CloseEntry
// resets the entry but keeps line, so later log messages can still name the path.
struct ClBackupFile::Impl {
  std::unique_ptr<vsArchive> archive;
  bool tolerated = false;
  size_t bufferSize = kDefaultBuffer;
  std::string failReadAt;  // fault injection: a client path ending so reads short
  std::vector<char> buffer;

  std::string line;
  bool lineTooLong = false;
  filebackup::VolumeOpener opener;
  // Declared after opener and so destroyed before it: a reader in the entry is valid only while
  // the opener keeps its volume.
  filebackup::VolumeEntry entry;
  bool entryOpen = false;
  FileBackupTotals totals;

  // The entry does not close its descriptor itself, so this must run before it is replaced. The
  // fresh entry has fd -1, which makes a second call harmless.
  void CloseEntry() {
    if (entry.fd >= 0) close(entry.fd);
    entry = filebackup::VolumeEntry();
    entryOpen = false;
  }
};

ClBackupFile::ClBackupFile(CPipelayer* pipelayer, KyEvent* stopEvent, bool snapBackup)
    : pipelayer_(pipelayer), stopEvent_(stopEvent), snapBackup_(snapBackup), impl_(new Impl) {}

ClBackupFile::~ClBackupFile() {
  impl_->CloseEntry();
  // The endpoint may already be gone: the writer is deleted without close.
}

int ClBackupFile::setErrorsTolerated(bool tolerated) {
  int previous = impl_->tolerated ? 1 : 0;
  impl_->tolerated = tolerated;
  return previous;
}

// Can be called again: an attached writer is kept, while the settings are read anew and the open
// entry and kept folder are dropped. Both output numbers are set to 0. Returns -1 without a
// pipelayer or when the writer cannot be attached.
int ClBackupFile::Init(int /*kind*/, int /*flags*/, unsigned long long& first, unsigned long long& second) {
  first = 0;
  second = 0;
  if (!pipelayer_) return -1;
  Impl& s = *impl_;
  long long size = platform::Settings::GetNumber("FileBackup", "nReadBufferSize", kDefaultBuffer);
  // Kept between 4096 bytes and kMaxBuffer: a setting of 100 gives 4096, one of 1 GiB gives 64
  // MiB. The lower bound also catches zero and negative values before the cast to an unsigned
  // type.
  s.bufferSize = static_cast<size_t>(size < 4096 ? 4096 : std::min(size, kMaxBuffer));
  s.failReadAt = platform::Settings::GetString("FileBackup", "sFailReadAt", "");
  // The entry goes before the opener's volume, because its reader may still depend on that volume.
  s.CloseEntry();
  s.opener.Forget();
  if (!s.archive) {
    vsSim sim;
    s.archive.reset(new (std::nothrow) vsArchive(nullptr, nullptr, &sim, std::string()));
    if (!s.archive || s.archive->init(pipelayer_, nullptr, std::string()) != VSARCHIVE_OK) {
      // A writer that failed to attach is dropped, so that the next Init tries again and the
      // sending methods see that there is none.
      s.archive.reset();
      platform::LogPlatform("file backup: cannot attach a writer to the pipeline");
      return -1;
    }
  }
  return 0;
}

int ClBackupFile::OpenFilesForBackup(subclientFiles& cursor, std::istream& list, int, int, std::string const&) {
  Impl& s = *impl_;
  s.CloseEntry();
  // A new list (also a retry after a failed one) starts with no folder kept.
  if (cursor.linesRead == 0) s.opener.Forget();
  s.line.clear();
  s.lineTooLong = false;
  cursor.sCurrentPath[0] = '\0';
  // Reads one line without holding more than kMaxLine of it.
  std::istream::int_type c;
  bool any = false;
  while ((c = list.get()) != std::istream::traits_type::eof()) {
    any = true;
    if (c == '\n') break;
    if (s.line.size() < kMaxLine) {
      s.line.push_back(static_cast<char>(c));
    } else {
      s.lineTooLong = true;
    }
  }
  if (!any) {
    s.opener.Forget();
    return kEndOfFileList;
  }
  ++cursor.linesRead;
  s.entryOpen = true;
  if (s.line.size() < sizeof(cursor.sCurrentPath)) {
    std::memcpy(cursor.sCurrentPath, s.line.c_str(), s.line.size() + 1);
  }
  if (s.lineTooLong || s.line.empty()) {
    s.entry.state = filebackup::EntryState::kUnreachable;
    s.entry.why = s.lineTooLong ? "the listed path is longer than 64 KiB" : "an empty line";
    return 0;
  }
  // The rule of every stream name (docs/stream-format.md): restore would
  // refuse the entry, so it is not sent.
  if (platform::HoldsControlCharacter(s.line)) {
    s.entry.state = filebackup::EntryState::kUnreachable;
    s.entry.why = "its name holds a control character, which no stream name may hold";
    return 0;
  }
  std::string root, relative;
  if (!mapper_ || !mapper_->Map(s.line, &root, &relative)) {
    platform::LogPlatform("file backup: no mapping for the listed path [%s]", s.line.c_str());
    return FAIL_BACKUP;
  }
  s.entry = s.opener.Open(root, relative);
  if (s.entry.state == filebackup::EntryState::kOutside) {
    platform::LogPlatform("file backup: refused [%s]: %s, which leaves the volume", s.line.c_str(),
                          s.entry.why.c_str());
    return FAIL_BACKUP;
  }
  return 0;
}

int ClBackupFile::CheckFile(subclientFiles& /*cursor*/, int) {
  Impl& s = *impl_;
  if (!s.entryOpen) return 1;
  if (s.entry.state == filebackup::EntryState::kReady) return 0;
  static const char* const kWhat[] = {"ready",       "outside the volume", "vanished",
                                      "unreachable", "special file",       "unreadable"};
  platform::LogPlatform("file backup: passing over [%s] (%s): %s", platform::PrintableName(s.line).c_str(),
                        kWhat[static_cast<int>(s.entry.state)], s.entry.why.c_str());
  ++s.totals.skipped;
  // Asked for and not sent: the job's outcome names it.
  if (pipelayer_) {
    pipelayer_->NoteEntry(EntryNoteKind::kLeftOut, s.line,
                          std::string(kWhat[static_cast<int>(s.entry.state)]) + ": " + s.entry.why);
  }
  s.CloseEntry();
  return 1;
}

int ClBackupFile::SendHeader(int) {
  Impl& s = *impl_;
  if (!s.archive || !s.entryOpen || s.entry.state != filebackup::EntryState::kReady) return FAIL_BACKUP;
  const struct stat& st = s.entry.st;
  vsFileEntry e;
  e.name = EntryName(s.line);
  e.kind = S_ISDIR(st.st_mode) ? vsFileEntry::kFolder : S_ISLNK(st.st_mode) ? vsFileEntry::kLink : vsFileEntry::kFile;
  // For a link st_size is the length of its target and for a folder its own storage, neither of
  // which is sent as data, so the header says 0.
  e.size = e.kind == vsFileEntry::kFile ? static_cast<unsigned long long>(st.st_size) : 0;
  // Keeps the permission, set-id and sticky bits and drops the file type, which kind already
  // carries: 0100644 becomes 0644.
  e.mode = st.st_mode & 07777;
  e.uid = st.st_uid;
  e.gid = st.st_gid;
  e.mtimeSeconds = st.st_mtim.tv_sec;
  e.mtimeNanoseconds = static_cast<unsigned int>(st.st_mtim.tv_nsec);
  e.linkTarget = s.entry.linkTarget;
  int status = s.archive->sendFileEntryHeader(e);
  if (s.archive->isError(status)) {
    platform::LogPlatform("file backup: header of [%s]: %s", s.line.c_str(), s.archive->lastError().c_str());
    return FAIL_BACKUP;
  }
  return 0;
}

int ClBackupFile::ReadAndSendFileData(long long) {
  Impl& s = *impl_;
  if (!s.archive || !s.entryOpen) return FAIL_BACKUP;
  if (s.entry.fd < 0 && !s.entry.reader) return 0;  // folders and links carry no data
  uint64_t want = static_cast<uint64_t>(s.entry.st.st_size);
  bool failShort = EndsWith(EntryName(s.line), s.failReadAt);
  if (s.buffer.size() != s.bufferSize) s.buffer.assign(s.bufferSize, 0);
  uint64_t done = 0;
  uint64_t dataEnd = 0;  // the end of the data range `done` lies in
  auto incomplete = [&](const std::string& why) {
    std::string text =
        "[" + s.line + "] read " + std::to_string(done) + " of " + std::to_string(want) + " bytes: " + why;
    platform::LogPlatform("file backup: %s", text.c_str());
    NoteReadShort(done, want, why);
    return 1;
  };
  while (done < want) {
    // A big file is not read to its end after a stop: it ends incomplete.
    if (stopEvent_ && stopEvent_->Wait(0) == KyEvent::kSignaled) return incomplete("stopped");
    if (done >= dataEnd) {
      // Unmapped ranges of a guest file travel as holes: the cost follows
      // the blocks the file holds, not the size its inode claims.
      uint64_t start = 0;
      NextData(s.entry, done, want, &start, &dataEnd);
      if (start > done) {
        int status = s.archive->sendHole(static_cast<unsigned long>(start - done));
        if (s.archive->isError(status)) {
          platform::LogPlatform("file backup: hole of [%s]: %s", s.line.c_str(), s.archive->lastError().c_str());
          return FAIL_BACKUP;
        }
        done = start;
        if (done >= want) break;
      }
      if (dataEnd <= done) dataEnd = want;
    }
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(dataEnd - done, s.buffer.size()));
    std::string readError;
    size_t n = 0;
    bool read = ReadChunk(s.entry, chunk, done, s.buffer.data(), &n, &readError);
    if (!read && readError.empty() && n == 0) continue;  // interrupted
    if (n > 0) {
      // What was read before a failure is sent: the entry ends incomplete,
      // but holds every byte the volume gave.
      int status = s.archive->allocateAndSendDataBuffer(s.buffer.data(), static_cast<unsigned long>(n));
      if (s.archive->isError(status)) {
        platform::LogPlatform("file backup: data of [%s]: %s", s.line.c_str(), s.archive->lastError().c_str());
        return FAIL_BACKUP;
      }
      done += static_cast<uint64_t>(n);
      s.totals.bytes += static_cast<uint64_t>(n);
    }
    if (!read) return incomplete(readError.empty() ? "read failed" : readError);
    if (n == 0) return incomplete("the file shrank");
    if (failShort) return incomplete("read stopped by sFailReadAt");
  }
  return 0;
}

// Ends the item, counts it by type and closes the entry. The counts go up even when sending the
// end failed; only regular files can count as incomplete.
int ClBackupFile::SendEndOfFileMessage(int eofKind) {
  Impl& s = *impl_;
  if (!s.archive || !s.entryOpen) return -1;
  int status = s.archive->sendEOF(eofKind == EOF_GOOD, 0);
  // Refers into s.entry, so the type tests must come before CloseEntry resets it.
  const struct stat& st = s.entry.st;
  if (S_ISDIR(st.st_mode)) {
    ++s.totals.folders;
  } else if (S_ISLNK(st.st_mode)) {
    ++s.totals.links;
  } else {
    ++s.totals.files;
    if (eofKind != EOF_GOOD) ++s.totals.incomplete;
  }
  // Closed before the status is looked at, so that a failed send does not leave the descriptor
  // open.
  s.CloseEntry();
  if (s.archive->isError(status)) {
    platform::LogPlatform("file backup: end of [%s]: %s", s.line.c_str(), s.archive->lastError().c_str());
    return -1;
  }
  return 0;
}

FileBackupTotals ClBackupFile::totals() const { return impl_->totals; }

void ClBackupFile::NoteReadShort(uint64_t done, uint64_t want, const std::string& why) {
  if (!pipelayer_) return;
  pipelayer_->NoteEntry(EntryNoteKind::kReadShort, impl_->line,
                        std::to_string(done) + " of " + std::to_string(want) + " bytes were read: " + why);
}
