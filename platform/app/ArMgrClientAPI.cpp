// The archive manager client of the local platform, over section
// "ArchiveManager":
//   <archiveFile id="7" backupJobId="5123" name="..." failCode="0"/>
//   <copy archiveGroupId="11" copyId="1" precedence="2"/>
#include "interfaces/ArMgrClientAPI.h"

#include "platform/app/PlatformLog.h"
#include "platform/app/SettingsEntries.h"
#include "platform/settings/Settings.h"

// Checks run in a fixed order: undeclared entry, configured failure, missing job id. The job id
// and name are written only after all three pass, so on a failure the answer changes only in its
// errorMessage. An entry with failCode="5" returns 5 even when its backupJobId is fine.
int ArMgrClientAPI::getAfileInfo(GetAfileInfoReq_t const& request, GetAfileInfoRetCC_t& answer) {
  pugi::xml_node entry = platform::FindEntryByNumber("ArchiveManager", "archiveFile", "id", request.archiveFileId);
  if (!entry) {
    answer.errorMessage = "archive file " + std::to_string(request.archiveFileId) + " is not declared";
    platform::LogPlatform("archive manager: %s", answer.errorMessage.c_str());
    return kUnknownEntry;
  }
  int64_t failCode = 0;
  // A missing, malformed or zero failCode lets the query go on; only a readable non-zero number
  // makes it fail.
  if (platform::EntryInt64(entry, "failCode", &failCode) && failCode != 0) {
    answer.errorMessage = "archive file " + std::to_string(request.archiveFileId) + " query set to fail";
    platform::LogPlatform("archive manager: %s with code %lld", answer.errorMessage.c_str(),
                          static_cast<long long>(failCode));
    return static_cast<int>(failCode);
  }
  int64_t backupJobId = 0;
  if (!platform::EntryInt64(entry, "backupJobId", &backupJobId)) {
    answer.errorMessage = "archive file " + std::to_string(request.archiveFileId) + " has no backupJobId";
    platform::LogPlatform("archive manager: %s", answer.errorMessage.c_str());
    return kUnknownEntry;
  }
  answer.backupJobId = backupJobId;
  answer.archiveFileName = platform::EntryText(entry, "name");
  answer.errorMessage.clear();
  return 0;
}

// Both the archive group and the copy id must match, and copyPrecedence is written only on
// success. With <copy archiveGroupId="11" copyId="1" precedence="2"/>, a request for group 11 and
// copy 1 yields 2.
int ArMgrClientAPI::convertCopyIdToCopyPrecedence(CopyPrecedenceReq_t const& request, CopyPrecedenceRetCC_t& answer) {
  for (pugi::xml_node n : platform::Settings::Section("ArchiveManager").children("copy")) {
    uint64_t group = 0, precedence = 0;
    int64_t copyId = 0;
    if (!platform::EntryUInt64(n, "archiveGroupId", &group) || group != request.archiveGroupId) continue;
    if (!platform::EntryInt64(n, "copyId", &copyId) || copyId != request.copyId) continue;
    // The first entry matching both keys decides: when its precedence is unusable the search stops
    // and kUnknownEntry is returned, even if a later duplicate carries a good one.
    if (!platform::EntryUInt64(n, "precedence", &precedence)) break;
    answer.copyPrecedence = precedence;
    return 0;
  }
  platform::LogPlatform("archive manager: no copy precedence for copy [%lld] of archive group [%llu]", request.copyId,
                        request.archiveGroupId);
  return kUnknownEntry;
}
