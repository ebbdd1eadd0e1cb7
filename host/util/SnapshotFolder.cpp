#include "host/util/SnapshotFolder.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <set>

#include "host/util/FileUtil.h"
#include "platform/vdisk/ImageFormat.h"

namespace dmhost {

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

bool EndsWithVmx(const std::string& name) { return name.size() > 4 && Lower(name.substr(name.size() - 4)) == ".vmx"; }

// The values dmhost needs from a .vmx text: `key = "value"` lines, '#'
// comments, later lines win. A malformed line makes the whole file
// malformed, as it does for the VM information service.
// The values dmhost needs from a parsed .vmx.
void ReadVmxValues(const VmxValues& vmx, std::string* vcUuid, std::string* biosUuid, std::string* name,
                   std::vector<std::string>* diskFiles) {
  *vcUuid = vmx.Get("vc.uuid");
  *biosUuid = vmx.Get("uuid.bios");
  *name = vmx.Get("displayname");
  // Slot ("scsi0:1") -> its file; slots not present, or CD-ROMs, hold no disk.
  std::map<std::string, std::string> slots;
  std::set<std::string> absent;
  for (const auto& entry : vmx.values) {
    const std::string& key = entry.first;
    const std::string& value = entry.second;
    if (IsDiskFileKey(key) && !value.empty()) {
      slots[key.substr(0, key.size() - 9)] = value.substr(value.find_last_of("/\\") + 1);
    }
    size_t dot = key.rfind('.');
    if (dot != std::string::npos && key.substr(dot) == ".present" && Lower(value) == "false") {
      absent.insert(key.substr(0, dot));
    }
    if (dot != std::string::npos && key.substr(dot) == ".devicetype" &&
        Lower(value).find("cdrom") != std::string::npos) {
      absent.insert(key.substr(0, dot));
    }
  }
  for (const auto& slot : slots) {
    if (!absent.count(slot.first)) diskFiles->push_back(slot.second);
  }
}

}  // namespace

bool IsDiskFileKey(const std::string& key) {
  static const char* const kBuses[] = {"scsi", "ide", "sata", "nvme"};
  const std::string suffix = ".filename";
  if (key.size() <= suffix.size() || key.compare(key.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
  std::string slot = key.substr(0, key.size() - suffix.size());
  for (const char* bus : kBuses) {
    std::string b = bus;
    if (slot.compare(0, b.size(), b) != 0) continue;
    std::string rest = slot.substr(b.size());
    size_t colon = rest.find(':');
    auto digits = [](const std::string& s) {
      return !s.empty() &&
             std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    };
    return colon != std::string::npos && digits(rest.substr(0, colon)) && digits(rest.substr(colon + 1));
  }
  return false;
}

std::string VmxValues::Get(const std::string& key) const {
  auto it = values.find(key);
  return it == values.end() ? std::string() : it->second;
}

bool ParseVmxText(const std::string& text, VmxValues* vmx, std::string* why) {
  *vmx = VmxValues();
  size_t pos = 0;
  int lineNo = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = Trim(text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    pos = nl == std::string::npos ? text.size() + 1 : nl + 1;
    ++lineNo;
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    std::string key = eq == std::string::npos ? "" : Lower(Trim(line.substr(0, eq)));
    if (key.empty()) {
      *why = "line " + std::to_string(lineNo) + " is not key = \"value\"";
      return false;
    }
    std::string value = Trim(line.substr(eq + 1));
    if (!value.empty() && value[0] == '"') {
      size_t close = value.find('"', 1);
      if (close == std::string::npos) {
        *why = "line " + std::to_string(lineNo) + " has an unterminated quote";
        return false;
      }
      value = value.substr(1, close - 1);
    }
    if (!vmx->values.count(key)) vmx->order.push_back(key);
    vmx->values[key] = value;
  }
  return true;
}

std::string CanonicalGuid(const std::string& text) {
  std::string hex;
  for (char c : text) {
    if (c == ' ' || c == '-' || c == '{' || c == '}' || c == '\t') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return "";
    hex.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (hex.size() != 32) return "";
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

bool ListSnapshotVMs(const std::string& dir, SnapshotListing* listing, std::string* error) {
  *listing = SnapshotListing();
  if (!IsDirectory(dir)) {
    *error = dir + (PathExists(dir) ? ": not a folder" : ": does not exist");
    return false;
  }
  std::vector<std::string> entries;
  if (!ListFolder(dir, &entries, error)) return false;
  std::set<std::string> seen;
  for (const std::string& entry : entries) {
    std::string folder = JoinPath(AbsolutePath(dir), entry);
    if (!IsDirectory(folder)) continue;
    std::vector<std::string> files;
    std::string why;
    if (!ListFolder(folder, &files, &why)) {
      listing->skipped.push_back(why);
      continue;
    }
    auto vmx = std::find_if(files.begin(), files.end(), EndsWithVmx);
    if (vmx == files.end()) continue;
    std::string text;
    if (!ReadWholeFile(JoinPath(folder, *vmx), &text, &why, 4u << 20)) {
      listing->skipped.push_back(why);
      continue;
    }
    VmxValues values;
    if (!ParseVmxText(text, &values, &why)) {
      listing->skipped.push_back(JoinPath(folder, *vmx) + ": " + why);
      continue;
    }
    std::string vc, bios, name;
    std::vector<std::string> diskFiles;
    ReadVmxValues(values, &vc, &bios, &name, &diskFiles);
    std::string guid = CanonicalGuid(vc);
    if (guid.empty()) guid = CanonicalGuid(bios);
    if (guid.empty()) {
      listing->skipped.push_back(folder + ": no GUID (vc.uuid or uuid.bios) in " + *vmx);
      continue;
    }
    if (!seen.insert(guid).second) {
      listing->skipped.push_back(folder + ": GUID " + guid + " is already used by an earlier VM folder");
      continue;
    }
    listing->vms.push_back(SnapshotVM{guid, name, folder, diskFiles, values});
  }
  return true;
}

uint64_t ExpectedCopyBytes(const SnapshotVM& vm) {
  uint64_t bytes = 0;
  std::vector<std::string> files;
  std::string why;
  if (ListFolder(vm.folder, &files, &why)) {
    for (const std::string& f : files) {
      std::string lower = Lower(f);
      bool config = false;
      for (const char* ext : {".vmx", ".nvram", ".vmsd", ".vmxf"}) {
        size_t n = std::strlen(ext);
        config = config || (lower.size() > n && lower.compare(lower.size() - n, n, ext) == 0);
      }
      struct stat st;
      if (config && lstat(JoinPath(vm.folder, f).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        bytes += static_cast<uint64_t>(st.st_size);
      }
    }
  }
  for (const std::string& disk : vm.diskFiles) {
    vdisk::Image image;
    // Sizes come from the images' own headers: the sum saturates.
    if (vdisk::OpenImage(vm.folder, JoinPath(vm.folder, disk), &image, &why)) {
      bytes = image.size > UINT64_MAX - bytes ? UINT64_MAX : bytes + image.size;
    }
  }
  return bytes;
}

}  // namespace dmhost
