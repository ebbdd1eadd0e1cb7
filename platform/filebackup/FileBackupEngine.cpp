// The local file backup engine. It is prepared and attached here; reading
// listed files through it belongs to the file-level reader's later work.
#include "interfaces/FileBackupEngine.h"

#include <map>
#include <string>

struct FSIDANameMapper::Impl {
  std::map<std::string, std::string> clientToLocal;
};

FSIDANameMapper::FSIDANameMapper() : impl_(new Impl) {}
FSIDANameMapper::~FSIDANameMapper() { delete impl_; }

void FSIDANameMapper::AddMapping(char const* clientPath, char const* localPath) {
  if (!clientPath || !localPath) return;
  impl_->clientToLocal[clientPath] = localPath;
}

void FSIDANameMapper::ResetMapping() { impl_->clientToLocal.clear(); }

ClBackupFile::ClBackupFile(CPipelayer* pipelayer, KyEvent* stopEvent, bool snapBackup)
    : pipelayer_(pipelayer), stopEvent_(stopEvent), snapBackup_(snapBackup) {}

ClBackupFile::~ClBackupFile() = default;

int ClBackupFile::Init(int /*kind*/, int /*flags*/, unsigned long long& first, unsigned long long& second) {
  first = 0;
  second = 0;
  return pipelayer_ ? 0 : -1;
}
