// One file-level job through the built plug-in, as the host drives it: a
// pipeline endpoint over a stream file, the reader from the exported
// factory, the real libVMInfo.so behind the live-browse component, and a
// snapshot folder whose VM "web01" has the guest volume "C".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "interfaces/CPipelayer.h"
#include "interfaces/KyEvent.h"
#include "readers/DataReaderVMware.h"

namespace filelevel {

extern const char kVmGuid[];      // canonical
extern const char kVolumeGuid[];  // of volume "C"

struct Entry {
  std::string name;
  int kind = 0;  // 1 file, 2 folder, 3 link
  std::string data;
  bool complete = false;
};

class FileLevelJob {
 public:
  // `extraSections`: more settings sections (e.g. "FileBackup").
  explicit FileLevelJob(const std::string& extraSections = "");
  ~FileLevelJob();

  // Local folder of volume C of the VM in archive file `afile`'s snapshot.
  std::string Volume(int afile = 21) const;
  // Initialize, setters, PreOpenArchiveFile(list, 0), OpenArchiveFile(21).
  void Start(const std::string& list = "21", int openArchiveFile = 21);

  DataReaderVMware* operator->() { return reader_; }
  // OnSnapSrcPath with the part before the first "/", then
  // CreateListOfFilesToRead; the collect file's name, "" on failure.
  std::string List(const std::string& path, int wildcardMode = 0, uint64_t listAsIs = 0);
  // List then SendFiles; the result of the failing step, 0 when all worked.
  int Copy(const std::string& path, int wildcardMode = 0);

  std::vector<std::string> Lines(const std::string& collectFile) const;
  // Closes the reader and the stream, then decodes the stream.
  std::vector<Entry> Finish();
  // What the reader and the engine noted to the endpoint; read by Finish.
  const EntryNotes& notes() const { return notes_; }

  std::string Log() const { return machine_.Log("DM_VSVMWARE"); }
  std::string PlatformLog() const { return machine_.Log("VSPLATFORM"); }
  std::string ServiceLog() const { return machine_.Log("VMINFO"); }
  testsupport::TestMachine& machine() { return machine_; }
  KyEvent& stop() { return stop_; }
  // The endpoint, for an observer; valid from construction to Finish.
  CPipelayer& pipe() { return *pipe_; }
  std::string streamPath() const { return machine_.root() + "/out.stream"; }

 private:
  testsupport::TestMachine machine_;
  testsupport::Plugin plugin_;
  KyEvent stop_;
  int fd_ = -1;
  std::unique_ptr<CPipelayer> pipe_;
  DataReaderVMware* reader_ = nullptr;
  EntryNotes notes_;
};

// The whole client path of a path inside volume C: "<VM>\C" + inside.
std::string Client(const std::string& inside);

}  // namespace filelevel
