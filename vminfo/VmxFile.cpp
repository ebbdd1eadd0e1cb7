/*
 * Turns .vmx text into a VmxConfig in two passes. The first collects all keys and values in a map,
 * with a list of the order in which keys appeared; the second picks the GUID, the name and the
 * disks from them. Disks have to wait for the second pass because a device's "present" or
 * "devicetype" line may follow its "filename" line. The key comparisons rely on the first pass
 * having lowercased every key.
 */
#include "vminfo/VmxFile.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>

#include "platform/util/ConfinedFiles.h"
#include "vminfo/TextUtil.h"

namespace vminfo {

namespace {

// The cast is needed because isxdigit is undefined for negative char values.
bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// "scsi0:1.filename" -> device "scsi0:1"; false for every other key.
bool DiskDeviceOfKey(const std::string& key, std::string* device) {
  static const char* const kBuses[] = {"scsi", "sata", "nvme", "ide"};
  const std::string suffix = ".filename";
  // The <= also refuses a bare ".filename", which names no device.
  if (key.size() <= suffix.size() || key.compare(key.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  std::string dev = key.substr(0, key.size() - suffix.size());
  for (const char* bus : kBuses) {
    size_t n = std::strlen(bus);
    if (dev.compare(0, n, bus) != 0) continue;
    // For "ide1:0", n is 3, the digit run ends at the colon at 4, and the second run ends at 6,
    // the full length. "scsi0" has no colon and is refused.
    size_t pos = n;
    size_t digits = 0;
    while (pos < dev.size() && std::isdigit(static_cast<unsigned char>(dev[pos]))) ++pos, ++digits;
    if (digits == 0 || pos >= dev.size() || dev[pos] != ':') return false;
    ++pos;
    digits = 0;
    while (pos < dev.size() && std::isdigit(static_cast<unsigned char>(dev[pos]))) ++pos, ++digits;
    if (digits == 0 || pos != dev.size()) return false;
    *device = dev;
    return true;
  }
  return false;
}

bool IsCdromType(const std::string& type) {
  std::string t = ToLower(type);
  return t == "cdrom-image" || t == "atapi-cdrom" || t == "cdrom-raw";
}

}  // namespace

std::string NormaliseGuid(const std::string& raw) {
  std::string hex;
  for (char c : raw) {
    // Separators are dropped wherever they stand, so grouping does not matter; any other non-hex
    // character rejects the whole text.
    if (c == ' ' || c == '-' || c == '{' || c == '}' || c == '\t') continue;
    if (!IsHex(c)) return "";
    hex.push_back(c);
  }
  if (hex.size() != 32) return "";
  hex = ToLower(hex);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

// The fields of config are filled only after every line has parsed, so on false it holds just the
// defaults.
bool ParseVmx(const std::string& text, const std::string& origin, VmxConfig* config, std::string* error) {
  *config = VmxConfig();
  std::map<std::string, std::string> values;
  std::vector<std::string> order;  // keys in order of first appearance
  int lineNo = 0;
  for (const std::string& raw : Split(text, '\n')) {
    // Blank and comment lines count too, so messages give the true line number.
    ++lineNo;
    std::string line = Trim(raw);
    if (line.empty() || line[0] == '#') continue;
    std::string::size_type eq = line.find('=');
    if (eq == std::string::npos) {
      *error = origin + ":" + std::to_string(lineNo) + ": expected key = \"value\"";
      return false;
    }
    std::string key = ToLower(Trim(line.substr(0, eq)));
    std::string value = Trim(line.substr(eq + 1));
    if (key.empty()) {
      *error = origin + ":" + std::to_string(lineNo) + ": empty key";
      return false;
    }
    if (!value.empty() && value[0] == '"') {
      // The value ends at the next quote, with no escapes, and the rest of the line is dropped:
      // "a" # b gives a.
      std::string::size_type close = value.find('"', 1);
      if (close == std::string::npos) {
        *error = origin + ":" + std::to_string(lineNo) + ": unterminated quoted value of " + key;
        return false;
      }
      value = value.substr(1, close - 1);
    }
    // A repeated key keeps its first place in the order but takes the later value, so a disk named
    // twice is listed once.
    if (values.find(key) == values.end()) order.push_back(key);
    values[key] = value;  // a repeated key: the later line wins
  }

  auto lookup = [&values](const std::string& key) {
    // Uses find because operator[] would insert the missing key.
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
  };

  // vc.uuid, when it holds a GUID, wins over uuid.bios.
  for (const char* key : {"vc.uuid", "uuid.bios"}) {
    auto it = values.find(key);
    if (it == values.end()) continue;
    std::string guid = NormaliseGuid(it->second);
    // A malformed vc.uuid leaves a note and the loop goes on to uuid.bios; if neither holds a
    // GUID, guid stays empty.
    if (guid.empty()) {
      config->notes.push_back(std::string(key) + " [" + it->second + "] is not a GUID");
      continue;
    }
    config->guid = guid;
    config->guidKey = key;
    break;
  }
  config->displayName = lookup("displayname");

  for (const std::string& key : order) {
    std::string device;
    if (!DiskDeviceOfKey(key, &device)) continue;
    std::string fileName = values[key];
    // A device without a "present" key counts as attached, because lookup then gives an empty
    // string.
    if (EqualsIgnoreCase(lookup(device + ".present"), "false")) continue;
    if (IsCdromType(lookup(device + ".devicetype"))) continue;
    // Checked after the two skips above, so an absent device or a CD-ROM with no file leaves no
    // note.
    if (fileName.empty()) {
      config->notes.push_back(device + " has an empty fileName");
      continue;
    }
    config->disks.push_back(VmxDisk{device, fileName});
  }
  return true;
}

bool ReadVmxFile(const std::string& root, const std::string& path, VmxConfig* config, std::string* error) {
  std::string text;
  // When the read fails, config is not touched, unlike a parse failure, which resets it.
  if (!platform::ReadFileInside(root, path, kMaxVmxBytes, &text, error)) return false;
  return ParseVmx(text, path, config, error);
}

}  // namespace vminfo
