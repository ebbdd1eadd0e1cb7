// The one reading of a VM's .vmx configuration, for the VM information
// service and for dmhost alike: `key = "value"` lines, keys compared without
// regard to case, '#' comments, a repeated key's later line winning, and
// "|XX" escapes (two hex digits) in values decoded as the configuration
// writes them ("|22" a quote, "|7C" a bar). Gives the VM's GUID, display
// name and the disks it attaches, in file order. Never throws; bad input
// gives false and a message saying what and where.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vmx {

// One attached disk: the device ("scsi0:1") and its fileName as written
// (escapes decoded), relative to the VM folder (not checked here).
struct VmxDisk {
  std::string device;
  std::string fileName;
};

struct VmxConfig {
  std::string guid;         // canonical lowercase 8-4-4-4-12 form, "" when none
  std::string guidKey;      // "vc.uuid" or "uuid.bios": where the GUID came from
  std::string displayName;  // may be empty
  std::vector<VmxDisk> disks;
  std::vector<std::string> notes;  // values and devices that were passed over, for the log
};

// Largest .vmx accepted; real ones are a few kilobytes.
inline constexpr size_t kMaxVmxBytes = 4u << 20;

// "56 4d 12 34 56 78 90 ab-cd ef 12 34 56 78 90 ab" (or an already canonical
// GUID, with or without braces) -> "564d1234-5678-90ab-cdef-1234567890ab";
// "" when the text does not hold exactly 32 hex digits.
std::string NormaliseGuid(const std::string& raw);

// "test |22quoted|22 |7C name" -> "test \"quoted\" | name". Only escapes of
// printable characters are decoded: one that would give a control
// character (a NUL would cut every name made from the value) is kept as
// written, as is a "|" not followed by two hex digits.
std::string DecodeVmxEscapes(const std::string& value);

// Parses .vmx text; `origin` names it in messages. Only a malformed line
// fails (line number in `error`); a missing GUID is not an error here.
//
// Disks: every scsiX:Y, sataX:Y, nvmeX:Y and ideX:Y `.fileName`, in file
// order, except devices whose `.present` is "FALSE", CD-ROMs (`.deviceType`
// "cdrom-image", "atapi-cdrom", "cdrom-raw"), pass-through devices
// ("scsi-passthru": a host device, not a disk image) and empty names; each
// passed over but absent ones gets a note.
[[nodiscard]] bool ParseVmx(const std::string& text, const std::string& origin, VmxConfig* config, std::string* error);

}  // namespace vmx
