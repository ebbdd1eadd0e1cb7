// Reader of a VM's .vmx configuration: `key = "value"` lines, keys compared
// without regard to case, '#' comments. Gives the VM's GUID, display name and
// the disks it attaches, in file order. Never throws; bad input gives false
// and a message saying what and where.
#pragma once

#include <string>
#include <vector>

namespace vminfo {

// One attached disk: the device ("scsi0:1") and its fileName as written,
// relative to the VM folder (not checked here).
struct VmxDisk {
  std::string device;
  std::string fileName;
};

struct VmxConfig {
  std::string guid;         // canonical lowercase 8-4-4-4-12 form, "" when none
  std::string guidKey;      // "vc.uuid" or "uuid.bios": where the GUID came from
  std::string displayName;  // may be empty
  std::vector<VmxDisk> disks;
  std::vector<std::string> notes;  // values that were ignored, for the log
};

// Largest .vmx accepted; real ones are a few kilobytes.
inline constexpr size_t kMaxVmxBytes = 4u << 20;

// "56 4d 12 34 56 78 90 ab-cd ef 12 34 56 78 90 ab" (or an already canonical
// GUID, with or without braces) -> "564d1234-5678-90ab-cdef-1234567890ab";
// "" when the text does not hold exactly 32 hex digits.
std::string NormaliseGuid(const std::string& raw);

// Parses .vmx text; `origin` names it in messages. Only a malformed line
// fails (line number in `error`); a missing GUID is not an error here.
[[nodiscard]] bool ParseVmx(const std::string& text, const std::string& origin, VmxConfig* config, std::string* error);

// Reads and parses the file at `path`, which must resolve inside the folder
// `root` and be a regular file (never opened in a way that could block).
[[nodiscard]] bool ReadVmxFile(const std::string& root, const std::string& path, VmxConfig* config, std::string* error);

}  // namespace vminfo
