// Index client: fetches a job's metadata files (the snapshot's backup
// description, a VM's metadata) from the index into a local folder.
//
// The local platform's index is a folder, setting "sIndexDir" of section
// "Index" (docs/settings-application.md). Downloads copy regular files; the
// destination folder is created when missing. A name that could leave its
// folder (empty, ".", "..", or holding '/' or '\') is refused. Failures
// return false with the reason in the platform log; nothing throws.
#pragma once

#include <string>
#include <vector>

class vsJobMgr;
class vsAppMgr;

class vsIndexClient {
 public:
  // The managers are not owned and may be null; they only name the job in
  // the log.
  vsIndexClient(vsJobMgr* jobMgr, vsAppMgr* appMgr, std::string const& clientName);

  // Copies <index>/<name> to <destination>/<name> for every name. Fails on
  // the first missing or unreadable file (files copied before it stay).
  bool DownloadMetadataFilesFromRemoteCache(std::vector<std::string> const& fileNames, std::string const& destination,
                                            long long backupJobId, std::string const& subclientGUID,
                                            std::string const& extra);

  // Copies every regular file of <index>/<vmGuid>/ to `destination`. Fails
  // when that folder is missing or a file cannot be copied. The client
  // information values are recorded in the log only.
  bool DownloadVMMetadataFiles(std::string const& vmGuid, std::string const& destination, long long clientInfoNumber,
                               std::string const& clientInfoText);

 private:
  vsJobMgr* jobMgr_;
  vsAppMgr* appMgr_;
  std::string clientName_;
};
