// The index client of the local platform: the index is a folder (setting
// "sIndexDir" of section "Index"), downloads are file copies.
#include "interfaces/vsIndexClient.h"

#include <filesystem>
#include <system_error>

#include "interfaces/vsJobMgr.h"
#include "platform/app/PlatformLog.h"
#include "platform/settings/Settings.h"

namespace fs = std::filesystem;

namespace {

// A single path component that stays inside its folder.
bool IsPlainName(std::string const& name) {
  // Only the exact names "." and ".." are refused, so "a..b" passes while "a/b", "a\b" and an
  // empty name do not. Callers join the name to a folder with the path operator "/", where an
  // absolute name would replace the folder altogether; refusing "/" rules that out.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos;
}

// *folder is written only on success. The reason for a false result is already logged here, so
// callers simply return.
bool IndexFolder(std::string* folder) {
  std::string dir = platform::Settings::GetString("Index", "sIndexDir", "");
  if (dir.empty()) {
    platform::LogPlatform("index client: no index folder configured (setting sIndexDir of section Index)");
    return false;
  }
  *folder = platform::Settings::ResolvePath(dir);
  return true;
}

// The source's own status is read without following links, so a link in the index counts as not
// being there. An existing destination file is overwritten, which lets a download be repeated into
// the same folder.
bool CopyOne(fs::path const& source, fs::path const& destination) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(source, ec))) {
    platform::LogPlatform("index client: [%s] is not in the index", source.c_str());
    return false;
  }
  fs::copy_file(source, destination, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    platform::LogPlatform("index client: copying [%s] to [%s] failed: %s", source.c_str(), destination.c_str(),
                          ec.message().c_str());
    return false;
  }
  return true;
}

// create_directories also returns false, without an error, when the folder already exists. The
// result is therefore judged by the error code and by a check that the path really is a folder.
bool MakeDestination(std::string const& destination) {
  std::error_code ec;
  if (destination.empty()) {
    platform::LogPlatform("index client: no destination folder given");
    return false;
  }
  fs::create_directories(destination, ec);
  if (ec || !fs::is_directory(destination, ec)) {
    platform::LogPlatform("index client: destination folder [%s] cannot be created", destination.c_str());
    return false;
  }
  return true;
}

}  // namespace

vsIndexClient::vsIndexClient(vsJobMgr* jobMgr, vsAppMgr* appMgr, std::string const& clientName)
    : jobMgr_(jobMgr), appMgr_(appMgr), clientName_(clientName) {}

// Stops at the first name that is refused or cannot be copied; files copied before it stay in the
// destination. An empty list succeeds once the destination folder exists.
bool vsIndexClient::DownloadMetadataFilesFromRemoteCache(std::vector<std::string> const& fileNames,
                                                         std::string const& destination, long long backupJobId,
                                                         std::string const& subclientGUID,
                                                         std::string const& /*extra*/) {
  (void)appMgr_;
  std::string index;
  // The index setting is checked first, so without an index folder no destination folder is
  // created.
  if (!IndexFolder(&index) || !MakeDestination(destination)) return false;
  for (std::string const& name : fileNames) {
    if (!IsPlainName(name)) {
      platform::LogPlatform("index client: file name [%s] refused: not a plain file name", name.c_str());
      return false;
    }
    if (!CopyOne(fs::path(index) / name, fs::path(destination) / name)) return false;
    platform::LogPlatform(
        "index client: job [%s] client [%s] downloaded [%s] of backup job [%lld] subclient [%s] to [%s]",
        jobMgr_ ? jobMgr_->getJobId().c_str() : "", clientName_.c_str(), name.c_str(), backupJobId,
        subclientGUID.c_str(), destination.c_str());
  }
  return true;
}

// Copies the regular files directly inside the index's folder named vmGuid. Subfolders are passed
// over, not descended into. As above, the first failed copy ends the call and leaves the earlier
// copies in place.
bool vsIndexClient::DownloadVMMetadataFiles(std::string const& vmGuid, std::string const& destination,
                                            long long clientInfoNumber, std::string const& clientInfoText) {
  std::string index;
  if (!IndexFolder(&index)) return false;
  if (!IsPlainName(vmGuid)) {
    platform::LogPlatform("index client: VM [%s] refused: not a plain folder name", vmGuid.c_str());
    return false;
  }
  fs::path source = fs::path(index) / vmGuid;
  std::error_code ec;
  // ec needs no check here: when the status cannot be read, the type is not a directory and the
  // test fails anyway. A link to a folder is refused too.
  if (!fs::is_directory(fs::symlink_status(source, ec))) {
    platform::LogPlatform("index client: no metadata folder [%s] for VM [%s]", source.c_str(), vmGuid.c_str());
    return false;
  }
  // Made only after the source folder is known to exist, so a request for an unknown VM leaves no
  // empty folder behind.
  if (!MakeDestination(destination)) return false;
  int copied = 0;
  for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    if (!CopyOne(it->path(), fs::path(destination) / it->path().filename())) return false;
    ++copied;
  }
  // A listing error ends the loop just as the last entry does. Without this test a partly listed
  // folder would be reported as a full download.
  if (ec) {
    platform::LogPlatform("index client: listing [%s] failed: %s", source.c_str(), ec.message().c_str());
    return false;
  }
  platform::LogPlatform("index client: VM [%s] downloaded %d files (client info [%lld] [%s]) to [%s]", vmGuid.c_str(),
                        copied, clientInfoNumber, clientInfoText.c_str(), destination.c_str());
  return true;
}
