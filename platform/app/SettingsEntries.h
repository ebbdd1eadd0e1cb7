// Reading the structured entries of the settings file (elements with
// attributes inside a <section>). A malformed attribute is written to the
// platform log, naming the section, the element and the attribute, and then
// counts as missing.
#pragma once

#include <cstdint>
#include <pugixml.hpp>
#include <string>

namespace platform {

// The first <element> child of section `section` whose number attribute
// `key` equals `value`; an empty node when none.
pugi::xml_node FindEntryByNumber(char const* section, char const* element, char const* key, int64_t value);
// Same with a text attribute, compared ignoring ASCII case.
pugi::xml_node FindEntryByText(char const* section, char const* element, char const* key, std::string const& value);

// Attribute readers: false when the attribute is missing or malformed.
bool EntryInt64(pugi::xml_node const& node, char const* name, int64_t* value);
bool EntryUInt64(pugi::xml_node const& node, char const* name, uint64_t* value);
bool EntryBool(pugi::xml_node const& node, char const* name, bool* value);
// "" when missing.
std::string EntryText(pugi::xml_node const& node, char const* name);

// The application entry (section "Application") of `appId`; when it carries a
// "realmId" it must equal `realmId`.
pugi::xml_node FindApplication(uint64_t realmId, uint64_t appId);
// The instance entry (section "Application") with that id.
pugi::xml_node FindInstance(int64_t instanceId);

}  // namespace platform
