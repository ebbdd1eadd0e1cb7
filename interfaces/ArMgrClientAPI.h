// Archive manager client: archive file information and copy precedence.
//
// The local platform answers from section "ArchiveManager" of the settings
// file (docs/settings-application.md). Every query returns 0 on success and
// a nonzero code otherwise, with the reason in the answer's errorMessage
// where the answer has one. Nothing here throws.
#pragma once

#include "records/ReaderRecords.h"

// Query of one archive file's information.
struct GetAfileInfoReq_t {
  long long archiveFileId = 0;
  int flags = 0;
  unsigned long long realmId = 0;
};

// Query turning a storage policy copy id into its copy precedence.
struct CopyPrecedenceReq_t {
  unsigned long long archiveGroupId = 0;
  long long copyId = 0;
};

struct CopyPrecedenceRetCC_t {
  unsigned long long copyPrecedence = 0;
};

class ArMgrClientAPI {
 public:
  // Code of a query whose entry does not exist in the settings.
  static constexpr int kUnknownEntry = 2;

  // Fills answer.backupJobId (and archiveFileName) for the archive file.
  int getAfileInfo(GetAfileInfoReq_t const& request, GetAfileInfoRetCC_t& answer);
  int convertCopyIdToCopyPrecedence(CopyPrecedenceReq_t const& request, CopyPrecedenceRetCC_t& answer);
};
