/*
 * Finds entries in the sections of the settings file and converts their attributes to numbers,
 * flags or text. The finders scan a section in file order and return the first match, or an empty
 * node. They read keys through the typed readers, so an entry with a malformed key is logged and
 * passed over. The readers accept an empty node and report its attributes as missing, which lets
 * callers chain a finder and a reader unchecked.
 */
#include "platform/app/SettingsEntries.h"

#include "platform/app/PlatformLog.h"
#include "platform/settings/Settings.h"
#include "platform/strings/TextNumbers.h"

namespace platform {
namespace {

// "section [Application] <application id="42">" for log lines.
std::string Where(pugi::xml_node const& node) {
  std::string where;
  // Climbs from the node to its nearest enclosing section; without one the loop ends above the
  // root and the text holds just the element.
  for (pugi::xml_node n = node; n; n = n.parent()) {
    if (std::string(n.name()) == "section") {
      where = std::string("section [") + n.attribute("name").value() + "] " + where;
      break;
    }
  }
  where += std::string("<") + node.name();
  pugi::xml_attribute id = node.attribute("id");
  if (id) where += std::string(" id=\"") + id.value() + "\"";
  return where + ">";
}

void LogMalformed(pugi::xml_node const& node, char const* name, char const* what) {
  LogPlatform("settings: %s: attribute [%s] value [%s] is not %s; ignored", Where(node).c_str(), name,
              node.attribute(name).value(), what);
}

}  // namespace

pugi::xml_node FindEntryByNumber(char const* section, char const* element, char const* key, int64_t value) {
  for (pugi::xml_node n : Settings::Section(section).children(element)) {
    int64_t v = 0;
    if (EntryInt64(n, key, &v) && v == value) return n;
  }
  return pugi::xml_node();
}

pugi::xml_node FindEntryByText(char const* section, char const* element, char const* key, std::string const& value) {
  for (pugi::xml_node n : Settings::Section(section).children(element)) {
    // The attribute must exist: without this test a missing one would read as "" and match an
    // empty search value.
    if (n.attribute(key) && EqualsIgnoreCase(n.attribute(key).value(), value)) return n;
  }
  return pugi::xml_node();
}

// A missing attribute returns false silently and leaves *value alone, so a default set by the
// caller stands; a malformed one is logged as well. The unsigned and boolean readers below follow
// the same pattern.
bool EntryInt64(pugi::xml_node const& node, char const* name, int64_t* value) {
  pugi::xml_attribute a = node.attribute(name);
  if (!a) return false;
  if (ParseInt64(a.value(), value)) return true;
  LogMalformed(node, name, "a number");
  return false;
}

bool EntryUInt64(pugi::xml_node const& node, char const* name, uint64_t* value) {
  pugi::xml_attribute a = node.attribute(name);
  if (!a) return false;
  if (ParseUInt64(a.value(), value)) return true;
  LogMalformed(node, name, "an unsigned number");
  return false;
}

bool EntryBool(pugi::xml_node const& node, char const* name, bool* value) {
  pugi::xml_attribute a = node.attribute(name);
  if (!a) return false;
  if (ParseBool(a.value(), value)) return true;
  LogMalformed(node, name, "true or false");
  return false;
}

std::string EntryText(pugi::xml_node const& node, char const* name) { return node.attribute(name).value(); }

pugi::xml_node FindApplication(uint64_t realmId, uint64_t appId) {
  for (pugi::xml_node n : Settings::Section("Application").children("application")) {
    uint64_t id = 0;
    if (!EntryUInt64(n, "id", &id) || id != appId) continue;
    uint64_t realm = 0;
    // An entry without realmId fits every realm, while a malformed realmId rules the entry out.
    // For realm 2, an entry with realmId="3" is skipped and the search goes on to a later one with
    // the same id.
    if (n.attribute("realmId") && (!EntryUInt64(n, "realmId", &realm) || realm != realmId)) continue;
    return n;
  }
  return pugi::xml_node();
}

pugi::xml_node FindInstance(int64_t instanceId) {
  return FindEntryByNumber("Application", "instance", "id", instanceId);
}

}  // namespace platform
