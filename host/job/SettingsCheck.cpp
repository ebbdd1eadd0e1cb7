/*
 * Checks a settings file before a job and explains failed calls after one. CheckSettingsFile
 * parses the file itself, walks its sections and values in order and stops at the first problem.
 * ExplainFailedCall works on the settings already loaded into the platform instead, and looks for
 * a missing value, folder or snapshot entry that accounts for the failure.
 */
#include "host/job/SettingsCheck.h"

#include <cstdlib>
#include <map>
#include <pugixml.hpp>
#include <set>
#include <vector>

#include "host/util/FileUtil.h"
#include "platform/settings/Settings.h"

namespace dmhost {

namespace {

// Sections and, where every value is known, their values.
const std::map<std::string, std::set<std::string>>& KnownSections() {
  // An empty set means that the section's value names are not checked, not that it may hold none.
  // A value added to a section with a filled set must be listed here, or files that use it are
  // refused.
  static const std::map<std::string, std::set<std::string>> kSections = {
      {"Platform", {"sPhysicalMachineName", "sJobResultsDir", "sBaseDir", "sRealmServerHostName"}},
      {"Logging", {}},  // sLogDir and a level per component (n...)
      {"VirtualServer", {"sProxyESX", "nEnableVMWareSnapBlocklevelBrowse"}},
      {"Pipeline",
       {"nMaxBufferSize", "nFailAtDataRecord", "sRefuseRecord", "bSyncWrites", "sCompression", "nCompressThreads"}},
      {"VirtualDisk", {"nExtentSize", "sFailReadAtExtent", "bUsedBlocksOnly"}},
      {"FileBackup", {"nReadBufferSize", "sFailReadAt", "nMaxListedEntries"}},
      {"ChangeTracking", {"sStateDir"}},
      {"Index", {"sIndexDir"}},
      {"Security", {"sKeyFile"}},
      {"JobClient", {"nFailInit"}},
      {"Snapshots", {}},
      {"VMInfo", {}},
      {"Application", {}},
      {"Jobs", {}},
      {"ArchiveManager", {}},
      {"Clients", {}},
  };
  return kSections;
}

// Sections whose values are listed above in full.
bool ValuesAreListed(const std::string& section) {
  // The section must be a known one, since at() throws for any other name; CheckSettingsFile has
  // looked it up by then.
  return section != "Logging" && !KnownSections().at(section).empty();
}

int LineOf(const std::string& text, ptrdiff_t offset) {
  int line = 1;
  for (ptrdiff_t i = 0; i < offset && i < static_cast<ptrdiff_t>(text.size()); ++i) line += text[i] == '\n';
  return line;
}

bool IsNumber(const std::string& v) {
  if (v.empty()) return false;
  char* end = nullptr;
  // Hexadecimal needs a digit after the prefix: "0x10" is read in base 16, while a bare "0x" is
  // read in base 10, stops at the x and is refused. A leading zero does not mean octal.
  const bool hex = v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X');
  std::strtoll(v.c_str(), &end, hex ? 16 : 10);
  return end == v.c_str() + v.size();
}

// "n" or "b" then a capital: the name says the kind.
char KindOf(const std::string& name) {
  // "nExtentSize" gives 'n' and "bSyncWrites" gives 'b'; "name" gives 0, because its second letter
  // is no capital. 0 means that the value's text is not checked.
  if (name.size() < 2 || !(name[1] >= 'A' && name[1] <= 'Z')) return 0;
  return name[0] == 'n' || name[0] == 'b' ? name[0] : 0;
}

std::string Join(const std::set<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

}  // namespace

bool CheckSettingsFile(const std::string& path, std::string* error) {
  std::string text;
  if (!ReadWholeFile(path, &text, error, 16u << 20)) return false;
  pugi::xml_document doc;
  if (!doc.load_buffer(text.data(), text.size())) return true;  // Load reports the form
  // Returns false every time, so "return problem(...)" both records the message and ends the
  // check. The offset is a position in text, which must stay unchanged while doc is in use.
  auto problem = [&](const pugi::xml_node& at, const std::string& what) {
    *error = path + ":" + std::to_string(LineOf(text, at.offset_debug())) + ": " + what;
    return false;
  };
  for (pugi::xml_node section : doc.document_element().children("section")) {
    std::string name = section.attribute("name").value();
    auto known = KnownSections().find(name);
    if (known == KnownSections().end()) {
      std::set<std::string> names;
      for (const auto& s : KnownSections()) names.insert(s.first);
      return problem(section, "unknown section \"" + name + "\" (known: " + Join(names) + ")");
    }
    for (pugi::xml_node value : section.children("value")) {
      std::string valueName = value.attribute("name").value();
      std::string v = value.text().get();
      // The name is checked before the kind, so a misspelt name is reported as unknown even when
      // its text is also wrong.
      if (ValuesAreListed(name) && !known->second.count(valueName)) {
        return problem(value, "unknown value \"" + valueName + "\" in section \"" + name +
                                  "\" (known: " + Join(known->second) + ")");
      }
      if (name == "Logging" && valueName != "sLogDir" && KindOf(valueName) != 'n') {
        return problem(value, "unknown value \"" + valueName +
                                  "\" in section \"Logging\" (known: sLogDir and "
                                  "a level per component, n<COMPONENT>)");
      }
      char kind = KindOf(valueName);
      // The kind is checked in every known section, also in those whose value names are not
      // listed, such as "Jobs".
      if (kind == 'n' && !IsNumber(v)) {
        return problem(value,
                       "value \"" + valueName + "\" of section \"" + name + "\" must be a number, not '" + v + "'");
      }
      if (kind == 'b' && v != "true" && v != "false" && !IsNumber(v)) {
        return problem(value, "value \"" + valueName + "\" of section \"" + name +
                                  "\" must be true, false or a number, not '" + v + "'");
      }
    }
  }
  return true;
}

std::string ExplainFailedCall(const std::string& failedCall) {
  const std::string file = platform::Settings::FilePath();
  const std::string where = file.empty() ? "the settings" : file;
  if (failedCall == "Initialize") {
    // The first of the two values that is unset or names no folder is the answer. When both are in
    // order the settings do not explain the failure, and the result is empty.
    for (const char* name : {"sJobResultsDir", "sBaseDir"}) {
      std::string dir;
      if (!platform::Settings::GetString("Platform", name, &dir) || dir.empty()) {
        return std::string("value \"") + name + "\" of section \"Platform\" is not set in " + where;
      }
      dir = platform::Settings::ResolvePath(dir);
      if (!IsDirectory(dir)) {
        return std::string("the folder ") + dir + " (\"" + name + "\" of section \"Platform\" in " + where +
               ") does not exist";
      }
    }
    return "";
  }
  const std::string prefix = "OpenArchiveFile [archive file ";
  if (failedCall.compare(0, prefix.size(), prefix) != 0) return "";
  // The last character, the closing bracket, is cut off: "OpenArchiveFile [archive file 7]" has 32
  // characters and the prefix 30, so 32 - 30 - 1 leaves one, "7".
  std::string id = failedCall.substr(prefix.size(), failedCall.size() - prefix.size() - 1);
  for (pugi::xml_node s : platform::Settings::Section("Snapshots").children("snapshot")) {
    // Ids are compared as text, so "07" does not match "7". The first entry that matches decides,
    // and later ones with the same id are not looked at.
    if (std::string(s.attribute("archiveFileId").value()) != id) continue;
    std::string dir = platform::Settings::ResolvePath(s.attribute("dir").value());
    if (!IsDirectory(dir)) {
      return "the snapshot folder " + dir + " of archive file " + id + " (section \"Snapshots\" in " + where +
             ") does not exist";
    }
    return "";
  }
  // Reached only when no entry carried the id.
  return "section \"Snapshots\" of " + where + " has no <snapshot archiveFileId=\"" + id + "\">";
}

}  // namespace dmhost
