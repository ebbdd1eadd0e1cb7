// The machine's settings: one XML file that answers every platform lookup.
//
// The host loads the file once at start (tests load a fresh one per test);
// the plug-in, the VM information service and the platform components then
// read it through the static accessors below. The schema is documented in
// docs/settings.md:
//
//   <settings>
//     <section name="VirtualServer">
//       <value name="sProxyESX">esx-b</value>
//     </section>
//     <section name="Snapshots"> ...structured children... </section>
//   </settings>
//
// Flat lookups read <value name="..."> children of a <section name="...">.
// Sections with structure (credentials, snapshot catalogue, ...) are read as
// pugixml nodes through Section(). All accessors are thread-safe; a lookup
// before any Load sees an empty settings document.
#pragma once

#include <cstdint>
#include <pugixml.hpp>
#include <string>

namespace platform {

class Settings {
 public:
  // Replaces the current settings with the file at `path`. On failure the
  // current settings stay, and `error` (if given) says "<file>:<line>: <problem>"
  // (or "<file>: <problem>" when the file cannot be opened).
  [[nodiscard]] static bool Load(const std::string& path, std::string* error);
  // Same from text; `origin` names the text in error messages.
  [[nodiscard]] static bool LoadFromString(const std::string& xml, const std::string& origin, std::string* error);
  // Forgets every setting (an empty document).
  static void Reset();

  // A number that changes whenever the settings are replaced, so a caller
  // on a hot path can keep what it read and read it again only when this
  // differs from the value it kept (never 0).
  static uint64_t Generation();

  // Path of the loaded file ("" when loaded from text or not loaded).
  static std::string FilePath();

  // A value of a section; false when the section or the value is missing.
  [[nodiscard]] static bool GetString(const std::string& section, const std::string& name, std::string* value);
  static std::string GetString(const std::string& section, const std::string& name, const std::string& fallback);
  // A decimal (or 0x hex) value; false when missing or not a number.
  static bool GetNumber(const std::string& section, const std::string& name, long long* value);
  static long long GetNumber(const std::string& section, const std::string& name, long long fallback);
  // A literal fallback such as 0 would otherwise also match the pointer form.
  static long long GetNumber(const std::string& section, const std::string& name, int fallback) {
    return GetNumber(section, name, static_cast<long long>(fallback));
  }

  // The <section name="..."> element, or an empty node when there is none.
  // The node stays valid until the next Load, LoadFromString or Reset; read
  // it on the thread that uses it, do not keep it.
  static pugi::xml_node Section(const std::string& name);

  // A path from the settings: absolute paths stay, relative ones are taken
  // from the folder of the settings file.
  static std::string ResolvePath(const std::string& path);
};

}  // namespace platform
