// Platform information of this machine: configuration values by section and
// name, the physical machine name, the job results directory, the product's
// base directory and the management server's host name.
//
// The local platform answers all of them from the settings file (section
// "Platform" for the machine values, any section for configuration values);
// see docs/settings.md.
#pragma once

#include <string>

class KYPlatformInfo {
 public:
  // Nonzero when the value exists; `value` is untouched otherwise.
  int getString(const char* section, const char* name, std::string& value);
  // Nonzero when the value exists and is a number; `value` is untouched otherwise.
  int getNumber(const char* section, const char* name, long& value);
  // The name of this physical machine ("sPhysicalMachineName", else the host name).
  std::string getPhysicalMachineName();
};

// The communication client's view of a machine's folders.
class KYCommClient {
 public:
  // The job results directory of `machineName` ("" when none is configured).
  static std::string getJobResultsDir(const std::string& machineName);
};

// The product's base directory.
class KYPI_Base {
 public:
  // False when no base directory is configured or it does not exist.
  bool getBaseDir(std::string& dir);
};

// Platform information of a given kind (2: the store node's view of its realm).
class KYPI_PlatformBase {
 public:
  explicit KYPI_PlatformBase(int kind) : kind_(kind) {}
  // Host name of the realm's management server ("" when not configured).
  std::string getRealmServerHostName();

 private:
  int kind_;
};
