// One job driven through the built plug-in, as the host drives it: a
// pipeline endpoint over a stream file, the extent reader from the exported
// factory, Initialize and the setters.
#pragma once

#include <string>

#include "MountingWorld.h"
#include "interfaces/CPipelayer.h"

namespace mounting {

class PluginJob {
 public:
  PluginJob(World& world, ReaderSetup const& setup);
  ~PluginJob();
  PluginJob(const PluginJob&) = delete;
  PluginJob& operator=(const PluginJob&) = delete;

  // The reader (through its virtual interface only: it lives in the plug-in).
  DataReaderVSBase* operator->() { return reader_; }
  DataReaderVSBase* get() { return reader_; }
  // Deletes the reader now.
  void Destroy();

  // OpenArchiveFile as the host does it after PreOpenArchiveFile(list).
  int Open(int archiveFileId, long long jobId = kJobId);
  // A source-path request.
  int Request(std::string const& path, std::string const& options = "");

 private:
  testsupport::Plugin plugin_;
  int fd_ = -1;
  CPipelayer* pipe_ = nullptr;
  DataReaderVSBase* reader_ = nullptr;
};

}  // namespace mounting
