/*
 * Turns .vmx text into a VmxConfig in two passes. The first splits the text into lines and gathers
 * lowercased keys with their decoded values in a map, next to a list that keeps the order of first
 * appearance. The second looks up the GUID and display name in that map, then walks the ordered
 * keys to pick out disks. A malformed line stops the work in the first pass, while an unusable
 * GUID or device only leaves a note.
 */
#include "platform/vmx/VmxText.h"

#include <cctype>
#include <cstring>
#include <map>

namespace vmx {

namespace {

// The cast matters because a negative char passed to isxdigit is undefined behaviour.
bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Call only with a character IsHex accepts; 'C' gives 'c' - 'a' + 10 = 12.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Trim(const std::string& text) {
  const char* blanks = " \t\r";
  size_t b = text.find_first_not_of(blanks);
  if (b == std::string::npos) return "";
  size_t e = text.find_last_not_of(blanks);
  return text.substr(b, e - b + 1);
}

// "scsi0:1.filename" -> device "scsi0:1"; false for every other key.
bool DiskDeviceOfKey(const std::string& key, std::string* device) {
  static const char* const kBuses[] = {"scsi", "sata", "nvme", "ide"};
  const std::string suffix = ".filename";
  // The size test comes first so the subtraction cannot wrap, and it also refuses a bare
  // ".filename".
  if (key.size() <= suffix.size() || key.compare(key.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  std::string dev = key.substr(0, key.size() - suffix.size());
  for (const char* bus : kBuses) {
    size_t n = std::strlen(bus);
    if (dev.compare(0, n, bus) != 0) continue;
    size_t pos = n;
    size_t digits = 0;
    while (pos < dev.size() && std::isdigit(static_cast<unsigned char>(dev[pos]))) ++pos, ++digits;
    if (digits == 0 || pos >= dev.size() || dev[pos] != ':') return false;
    ++pos;
    digits = 0;
    while (pos < dev.size() && std::isdigit(static_cast<unsigned char>(dev[pos]))) ++pos, ++digits;
    // The unit number must end the name, so "scsi0:1" passes while "scsi0:1x" and "scsi0:" do not.
    if (digits == 0 || pos != dev.size()) return false;
    *device = dev;
    return true;
  }
  return false;
}

bool IsCdromType(const std::string& type) {
  std::string t = Lower(type);
  return t == "cdrom-image" || t == "atapi-cdrom" || t == "cdrom-raw";
}

// A device of the host handed through to the guest: its fileName names a
// host device node, which is no disk image and is never read.
bool IsPassthroughType(const std::string& type) { return Lower(type) == "scsi-passthru"; }

}  // namespace

std::string NormaliseGuid(const std::string& raw) {
  std::string hex;
  for (char c : raw) {
    if (c == ' ' || c == '-' || c == '{' || c == '}' || c == '\t') continue;
    if (!IsHex(c)) return "";
    hex.push_back(c);
  }
  // Exactly 32 digits also keeps the fixed cuts below in range: 8 + 4 + 4 + 4 + 12.
  if (hex.size() != 32) return "";
  hex = Lower(hex);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

std::string DecodeVmxEscapes(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '|' && i + 2 < value.size() && IsHex(value[i + 1]) && IsHex(value[i + 2])) {
      // For "|7C" this is 7 * 16 + 12 = 124, a bar. Output is not scanned again, so "|7C22" yields
      // the text "|22" and not a quote.
      const int byte = HexValue(value[i + 1]) * 16 + HexValue(value[i + 2]);
      if (byte >= 0x20 && byte != 0x7f) {
        out.push_back(static_cast<char>(byte));
        // Skips the two digits; the loop's own step passes the bar.
        i += 2;
        continue;
      }
    }
    out.push_back(value[i]);
  }
  return out;
}

bool ParseVmx(const std::string& text, const std::string& origin, VmxConfig* config, std::string* error) {
  *config = VmxConfig();
  std::map<std::string, std::string> values;
  std::vector<std::string> order;  // keys in order of first appearance
  int lineNo = 0;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = Trim(text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    // One past the end stops the loop after a last line that has no newline.
    pos = nl == std::string::npos ? text.size() + 1 : nl + 1;
    ++lineNo;
    if (line.empty() || line[0] == '#') continue;
    // Splits at the first '=', so a value may itself contain more of them.
    std::string::size_type eq = line.find('=');
    if (eq == std::string::npos) {
      *error = origin + ":" + std::to_string(lineNo) + ": expected key = \"value\"";
      return false;
    }
    std::string key = Lower(Trim(line.substr(0, eq)));
    std::string value = Trim(line.substr(eq + 1));
    if (key.empty()) {
      *error = origin + ":" + std::to_string(lineNo) + ": empty key";
      return false;
    }
    if (!value.empty() && value[0] == '"') {
      // The closing quote is sought before escapes are decoded, so a "|22" inside the value does
      // not end it. Text after the closing quote is dropped.
      std::string::size_type close = value.find('"', 1);
      if (close == std::string::npos) {
        *error = origin + ":" + std::to_string(lineNo) + ": unterminated quoted value of " + key;
        return false;
      }
      value = value.substr(1, close - 1);
    }
    // A repeated key keeps its first position in the order, though its value is replaced.
    if (values.find(key) == values.end()) order.push_back(key);
    values[key] = DecodeVmxEscapes(value);  // a repeated key: the later line wins
  }

  // Keys must be given in lower case; an absent key reads the same as an empty value.
  auto lookup = [&values](const std::string& key) {
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
  };

  // vc.uuid, when it holds a GUID, wins over uuid.bios.
  for (const char* key : {"vc.uuid", "uuid.bios"}) {
    auto it = values.find(key);
    if (it == values.end()) continue;
    std::string guid = NormaliseGuid(it->second);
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
    // A device without a ".present" key counts as present, because only "false" excludes it.
    if (Lower(lookup(device + ".present")) == "false") continue;
    const std::string type = lookup(device + ".devicetype");
    if (IsCdromType(type)) continue;
    if (IsPassthroughType(type)) {
      config->notes.push_back(device + " is a " + type + " device [" + fileName + "], not a disk");
      continue;
    }
    if (fileName.empty()) {
      config->notes.push_back(device + " has an empty fileName");
      continue;
    }
    config->disks.push_back(VmxDisk{device, fileName});
  }
  return true;
}

}  // namespace vmx
