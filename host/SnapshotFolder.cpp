/*
 * Turns a folder of VM folders into a list of VMs with their GUIDs. ListSnapshotVMs walks the
 * subfolders, takes the first .vmx it finds in each, has ReadVmxValues pick out two UUIDs and the
 * display name, and passes the UUIDs through CanonicalGuid so that different spellings compare
 * equal. Trouble with a single VM folder goes to `skipped` and the walk goes on; only a failure on
 * the top folder makes the call fail.
 */
#include "host/SnapshotFolder.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "host/FileUtil.h"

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

// The size test asks for more than the suffix, so a file named just ".vmx" does not count, and the
// substr start cannot wrap below zero.
bool EndsWithVmx(const std::string& name) { return name.size() > 4 && Lower(name.substr(name.size() - 4)) == ".vmx"; }

// The values dmhost needs from a .vmx text: `key = "value"` lines, '#'
// comments, later lines win. A malformed line makes the whole file
// malformed, as it does for the VM information service.
bool ReadVmxValues(const std::string& text, std::string* vcUuid, std::string* biosUuid, std::string* name,
                   std::string* why) {
  size_t pos = 0;
  int lineNo = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = Trim(text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    // A last line without a line break is still read: for "a=1" pos becomes 4, past the size of 3,
    // and the loop ends.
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
      // Whatever follows the closing quote is dropped, so `"web" x` gives web.
      value = value.substr(1, close - 1);
    }
    if (key == "vc.uuid") *vcUuid = value;
    if (key == "uuid.bios") *biosUuid = value;
    if (key == "displayname") *name = value;
  }
  return true;
}

}  // namespace

std::string CanonicalGuid(const std::string& text) {
  std::string hex;
  for (char c : text) {
    if (c == ' ' || c == '-' || c == '{' || c == '}' || c == '\t') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return "";
    hex.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (hex.size() != 32) return "";
  // The 32 digits are cut at 0, 8, 12, 16 and 20, which gives the 8-4-4-4-12 groups.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

bool ListSnapshotVMs(const std::string& dir, SnapshotListing* listing, std::string* error) {
  *listing = SnapshotListing();
  if (!IsDirectory(dir)) {
    *error = dir + ": not a folder";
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
    std::string vc, bios, name;
    if (!ReadVmxValues(text, &vc, &bios, &name, &why)) {
      listing->skipped.push_back(JoinPath(folder, *vmx) + ": " + why);
      continue;
    }
    std::string guid = CanonicalGuid(vc);
    // A vc.uuid that is present but malformed also comes back empty, so uuid.bios gets its turn
    // then too.
    if (guid.empty()) guid = CanonicalGuid(bios);
    if (guid.empty()) {
      listing->skipped.push_back(folder + ": no GUID (vc.uuid or uuid.bios) in " + *vmx);
      continue;
    }
    // The first folder with a GUID keeps it; insert reports false for a later one.
    if (!seen.insert(guid).second) {
      listing->skipped.push_back(folder + ": GUID " + guid + " is already used by an earlier VM folder");
      continue;
    }
    listing->vms.push_back(SnapshotVM{guid, name, folder});
  }
  return true;
}

}  // namespace dmhost
