// The file backup engine and its path name mapper, as the file-level reader
// drives them. The engine reads each listed file and sends it through the
// pipeline endpoint; the mapper translates client-side paths into local paths
// under a mounted guest volume.
#pragma once

class CPipelayer;
class KyEvent;

// Translates client paths to local paths. Owned by whoever created it;
// destroyed through the virtual destructor.
class IDANameMapper {
 public:
  virtual ~IDANameMapper() = default;
  virtual void AddMapping(char const* clientPath, char const* localPath) = 0;
  virtual void ResetMapping() = 0;
};

class FSIDANameMapper : public IDANameMapper {
 public:
  FSIDANameMapper();
  ~FSIDANameMapper() override;
  void AddMapping(char const* clientPath, char const* localPath) override;
  void ResetMapping() override;

 private:
  struct Impl;
  Impl* impl_;
};

class ClBackupFile {
 public:
  // The engine writes through `pipelayer` and polls `stopEvent` between files.
  ClBackupFile(CPipelayer* pipelayer, KyEvent* stopEvent, bool snapBackup);
  virtual ~ClBackupFile();
  ClBackupFile(const ClBackupFile&) = delete;
  ClBackupFile& operator=(const ClBackupFile&) = delete;

  // The mapper stays owned by the caller and must outlive the engine's use.
  void setFNameMapper(IDANameMapper* mapper) { mapper_ = mapper; }
  IDANameMapper* nameMapper() const { return mapper_; }

  // Prepares a backup of the given kind; 0 on success.
  virtual int Init(int kind, int flags, unsigned long long& first, unsigned long long& second);

 protected:
  CPipelayer* pipelayer_;
  KyEvent* stopEvent_;
  bool snapBackup_;
  IDANameMapper* mapper_ = nullptr;
};
