// Messages of the virtual-server agent: the options of one source-path
// request (SnapSrcPathOptions) and the backup description of a snapshot
// (VMSnapBackup). Plain value types over CNMessageBase; the XML element and
// attribute names are listed in docs/settings-application.md ("Messages").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "interfaces/CNMessageBase.h"

namespace VirtualServer {

// Per-disk options of a request.
struct SnapSrcPathDiskInfo {
  std::string diskName;      // the disk's name as the job knows it
  std::string snapDiskName;  // the disk's name in the mounted snapshot
  std::string cbtId;         // changed-block id; empty = read every extent
  int64_t processed = 0;     // nonzero: sent by an earlier attempt of the job
  int64_t startExtent = 0;   // first extent to read (0 = from the start)
};

// The options text of a source-path request.
class SnapSrcPathOptions : public CNMessageBase {
 public:
  int64_t incrementalReplication = 0;
  std::vector<SnapSrcPathDiskInfo> diskInfoList;
  std::vector<std::string> diskFilters;

  void Clear() override;
  char const* ElementName() const override { return "SnapSrcPathOptions"; }
  bool DecodeElement(pugi::xml_node const& node, std::string* error) override;
  void EncodeElement(pugi::xml_node& node) const override;
};

// One VM of a datastore in the backup description.
struct VMInfo {
  std::string guid;
  std::string name;
  uint32_t clientInfoId = 0;     // the VM client's id
  int64_t clientInfoNumber = 0;  // handed to the index client's VM download
  std::string clientInfoText;    // same
};

// One datastore of a backup, with its VMs.
struct VMDatastoreInfo {
  std::string name;
  std::vector<VMInfo> vms;
};

// One backup of the snapshot, with its datastores.
struct Backup {
  int64_t jobId = 0;
  std::vector<VMDatastoreInfo> datastores;
};

// The backup description of a snapshot ("backup_<job>[_<guid>].xml").
class VMSnapBackup : public CNMessageBase {
 public:
  std::vector<Backup> backups;

  void Clear() override;
  char const* ElementName() const override { return "VMSnapBackup"; }
  bool DecodeElement(pugi::xml_node const& node, std::string* error) override;
  void EncodeElement(pugi::xml_node& node) const override;
};

}  // namespace VirtualServer
