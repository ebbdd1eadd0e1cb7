/*
 * Finds the settings entry for one archive file id by scanning the snapshot elements in document
 * order and parsing the attributes of the first match. Both parsers accept a text only when the
 * whole of it is a number in range. The result is written after jobId and dir have passed, so a
 * false return leaves the caller's entry as it was.
 */
#include "vminfo/SnapshotCatalogue.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/settings/Settings.h"
#include "vminfo/TextUtil.h"

namespace vminfo {

namespace {

bool ParseUnsigned(const std::string& text, uint64_t* value) {
  // strtoull accepts a minus sign and wraps, so "-1" would become 18446744073709551615.
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  // errno catches overflow; the end check catches trailing text such as "7a".
  if (errno != 0 || *end != '\0') return false;
  *value = v;
  return true;
}

bool ParseSigned(const std::string& text, int64_t* value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *value = v;
  return true;
}

}  // namespace

bool FindSnapshot(uint64_t archiveFileId, SnapshotEntry* entry, std::string* error) {
  pugi::xml_node section = platform::Settings::Section("Snapshots");
  if (!section) {
    *error = "no section \"Snapshots\" in the settings";
    return false;
  }
  int index = 0;
  for (pugi::xml_node node : section.children("snapshot")) {
    ++index;
    uint64_t id = 0;
    // An unreadable id skips the entry, so it cannot block lookups of others; index still counts
    // it.
    if (!ParseUnsigned(Trim(node.attribute("archiveFileId").value()), &id) || id != archiveFileId) {
      continue;
    }
    std::string where =
        "snapshot entry " + std::to_string(index) + " (archive file " + std::to_string(archiveFileId) + ")";
    int64_t jobId = 0;
    // A missing attribute reads as empty text, which ParseSigned refuses.
    if (!ParseSigned(Trim(node.attribute("jobId").value()), &jobId)) {
      *error = where + ": jobId [" + node.attribute("jobId").value() + "] is not a number";
      return false;
    }
    std::string dir = Trim(node.attribute("dir").value());
    if (dir.empty()) {
      *error = where + ": no dir";
      return false;
    }
    entry->archiveFileId = id;
    entry->jobId = jobId;
    entry->dir = platform::Settings::ResolvePath(dir);
    return true;
  }
  *error = "archive file " + std::to_string(archiveFileId) + " has no entry in section \"Snapshots\"";
  return false;
}

}  // namespace vminfo
