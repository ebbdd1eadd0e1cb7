// The settings and folders the VM information service needs when a command
// only asks it questions (`dmhost volumes`, `dmhost vms`): its log and job
// folders in a work folder of the command's own, the one given (--log-dir)
// or else a fresh one removed when the object goes. The platform settings
// are loaded for the snapshot folder. Throws InputError when the folders
// cannot be made or the settings are refused.
#pragma once

#include <string>

namespace dmhost {

class ServiceWorkspace {
 public:
  ServiceWorkspace(const std::string& command, const std::string& snapshotDir, const std::string& givenFolder);
  ~ServiceWorkspace();
  ServiceWorkspace(const ServiceWorkspace&) = delete;
  ServiceWorkspace& operator=(const ServiceWorkspace&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool temporary_ = false;
};

}  // namespace dmhost
