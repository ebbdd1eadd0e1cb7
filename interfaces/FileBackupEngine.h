// The file backup engine and its path name mapper, as the file-level reader
// drives them. The reader lists client-side paths in a collect file; the
// mapper translates a client-side path into a local path under a mounted
// guest volume; the engine takes the listed paths one at a time, opens each
// local entry without following links and sends it into the pipeline as
// one file-engine item (docs/stream-format.md): its header, a file's data,
// its end-of-file marker.
//
// Threads: one caller thread. Nothing throws out of these classes.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <string>

class CPipelayer;
class KyEvent;

// Engine return codes and end-of-file kinds.
enum { FAIL_BACKUP = 2 };  // the job's backup must fail
enum { EOF_BAD = 0, EOF_GOOD = 1 };
// OpenFilesForBackup: no listed path is left.
constexpr int kEndOfFileList = 1;

// The per-call cursor the reader shares with the engine: the reader puts
// the collect file's path into the second text; the engine keeps the
// current client-side path in the third (empty when it does not fit) and
// counts the lines it read in `linesRead`.
struct subclientFiles {
  uint64_t linesRead = 0;
  uint64_t nField02 = 0;
  char sField01[1025] = {};
  char sCollectFile[1024] = {};
  char sCurrentPath[1024] = {};
  char sField04[1024] = {};
  char sField05[1024] = {};
  char sField06[1024] = {};
  char sField07[1024] = {};
  char sField08[1024] = {};
  char sField09[1024] = {};
  char sField10[1024] = {};
  char sField11[1024] = {};
};

// Translates client paths to local paths. Destroyed through the virtual
// destructor; owned by whoever created it.
class IDANameMapper {
 public:
  virtual ~IDANameMapper() = default;
  // Client paths beginning with `clientPath` live under `localPath`; a
  // repeated client path replaces its local path. Null arguments are ignored.
  virtual void AddMapping(char const* clientPath, char const* localPath) = 0;
  // Forgets every mapping.
  virtual void ResetMapping() = 0;
  // The local root and the path below it for `clientPath`: the longest
  // mapped prefix wins. False when no mapping covers it.
  virtual bool Map(std::string const& clientPath, std::string* localRoot, std::string* relative) const = 0;
};

class FSIDANameMapper : public IDANameMapper {
 public:
  FSIDANameMapper();
  ~FSIDANameMapper() override;
  void AddMapping(char const* clientPath, char const* localPath) override;
  void ResetMapping() override;
  bool Map(std::string const& clientPath, std::string* localRoot, std::string* relative) const override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// What an engine sent so far, for the host's summary.
struct FileBackupTotals {
  uint64_t files = 0;
  uint64_t folders = 0;
  uint64_t links = 0;
  uint64_t bytes = 0;       // file data sent
  uint64_t skipped = 0;     // listed entries passed over (vanished, special, unreachable)
  uint64_t incomplete = 0;  // files ended with EOF_BAD
};

class ClBackupFile {
 public:
  // The engine writes through `pipelayer` (not owned; it creates its own
  // archive writer on it) and keeps `stopEvent` for its owner.
  ClBackupFile(CPipelayer* pipelayer, KyEvent* stopEvent, bool snapBackup);
  virtual ~ClBackupFile();
  ClBackupFile(const ClBackupFile&) = delete;
  ClBackupFile& operator=(const ClBackupFile&) = delete;

  // The mapper stays owned by the caller and must outlive the engine's use.
  void setFNameMapper(IDANameMapper* mapper) { mapper_ = mapper; }
  IDANameMapper* nameMapper() const { return mapper_; }
  // Whether per-file errors are tolerated; this engine always passes over
  // an entry it cannot send (logged) and keeps the flag for its owner.
  // Returns the previous value.
  int setErrorsTolerated(bool tolerated);

  // Prepares a backup of the given kind and attaches the writer; 0 on
  // success. Reads the settings of section "FileBackup" (docs/settings.md).
  virtual int Init(int kind, int flags, unsigned long long& first, unsigned long long& second);

  // Takes the next line of `list`: 0 when an entry is ready (CheckFile says
  // whether it can be sent), kEndOfFileList at the end of the list, and
  // FAIL_BACKUP when no mapping covers the line or its mapped path would
  // leave the volume ("." and ".." components, an absolute remainder).
  virtual int OpenFilesForBackup(subclientFiles& cursor, std::istream& list, int, int, std::string const&);
  // Nonzero: pass over the current entry (vanished, a socket, device or
  // FIFO, a link on the way, cannot be opened, a name holding a control
  // character); logged and noted to the pipeline (CPipelayer::NoteEntry),
  // as is a file ReadAndSendFileData reads short.
  virtual int CheckFile(subclientFiles& cursor, int);
  // 0 or FAIL_BACKUP (the writer failed).
  virtual int SendHeader(int);
  // 0: the data was sent whole; 1: it could not be read completely (a read
  // error, the file shrank, or the stop event was set between two buffers);
  // FAIL_BACKUP: the writer failed.
  virtual int ReadAndSendFileData(long long);
  // Ends the entry with EOF_GOOD or EOF_BAD; 0 when sent.
  virtual int SendEndOfFileMessage(int eofKind);

  FileBackupTotals totals() const;

 protected:
  // Tells the pipeline's owner that the current entry ended as failed.
  void NoteReadShort(uint64_t done, uint64_t want, const std::string& why);

  CPipelayer* pipelayer_;
  KyEvent* stopEvent_;
  bool snapBackup_;
  IDANameMapper* mapper_ = nullptr;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
