#include "platform/settings/Settings.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

namespace platform {
namespace {

struct State {
  std::mutex mutex;
  // Bumped by every Load, LoadFromString and Reset (see Generation()).
  std::atomic<uint64_t> generation{1};
  std::shared_ptr<pugi::xml_document> doc = std::make_shared<pugi::xml_document>();
  std::string path;
};

State& state() {
  static State* s = new State();  // never destroyed: lookups may run during exit
  return *s;
}

// pugixml reports byte offsets; people want line numbers.
int LineOfOffset(const std::string& text, ptrdiff_t offset) {
  int line = 1;
  for (ptrdiff_t i = 0; i < offset && i < static_cast<ptrdiff_t>(text.size()); ++i) {
    if (text[i] == '\n') ++line;
  }
  return line;
}

// Checks the root name and that each section and value has a name, so that lookups by name can
// reach them all. *out is set only on success.
bool Parse(const std::string& text, const std::string& origin, std::string* error,
           std::shared_ptr<pugi::xml_document>* out) {
  auto doc = std::make_shared<pugi::xml_document>();
  pugi::xml_parse_result result = doc->load_buffer(text.data(), text.size());
  if (!result) {
    if (error) {
      std::ostringstream msg;
      msg << origin << ":" << LineOfOffset(text, result.offset) << ": " << result.description();
      *error = msg.str();
    }
    return false;
  }
  pugi::xml_node root = doc->document_element();
  if (std::string(root.name()) != "settings") {
    if (error) *error = origin + ":1: the root element must be <settings>, not <" + root.name() + ">";
    return false;
  }
  for (pugi::xml_node section : root.children("section")) {
    // pugixml's empty() is true for a missing attribute, not for name="", so an empty name passes.
    if (section.attribute("name").empty()) {
      if (error) {
        *error = origin + ":" + std::to_string(LineOfOffset(text, section.offset_debug())) +
                 ": <section> without a name attribute";
      }
      return false;
    }
    for (pugi::xml_node value : section.children("value")) {
      if (value.attribute("name").empty()) {
        if (error) {
          *error = origin + ":" + std::to_string(LineOfOffset(text, value.offset_debug())) +
                   ": <value> without a name attribute in section \"" + section.attribute("name").value() + "\"";
        }
        return false;
      }
    }
  }
  *out = std::move(doc);
  return true;
}

// The copied pointer keeps the document alive for its holder, even if another thread loads new
// settings meanwhile.
std::shared_ptr<pugi::xml_document> Current() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().doc;
}

}  // namespace

bool Settings::Load(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = path + ": cannot open the settings file: " + std::strerror(errno);
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  std::shared_ptr<pugi::xml_document> doc;
  if (!Parse(text.str(), path, error, &doc)) return false;
  std::lock_guard<std::mutex> lock(state().mutex);
  state().doc = std::move(doc);
  state().path = path;
  state().generation.fetch_add(1, std::memory_order_release);
  return true;
}

bool Settings::LoadFromString(const std::string& xml, const std::string& origin, std::string* error) {
  std::shared_ptr<pugi::xml_document> doc;
  if (!Parse(xml, origin, error, &doc)) return false;
  std::lock_guard<std::mutex> lock(state().mutex);
  state().doc = std::move(doc);
  state().path.clear();
  state().generation.fetch_add(1, std::memory_order_release);
  return true;
}

void Settings::Reset() {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().doc = std::make_shared<pugi::xml_document>();
  state().path.clear();
  state().generation.fetch_add(1, std::memory_order_release);
}

uint64_t Settings::Generation() { return state().generation.load(std::memory_order_acquire); }

std::string Settings::FilePath() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().path;
}

pugi::xml_node Settings::Section(const std::string& name) {
  // The returned node points into the current document; Load keeps old
  // documents alive only through shared_ptr copies, so callers must not keep
  // nodes across a reload (documented in the header).
  auto doc = Current();
  return doc->document_element().find_child_by_attribute("section", "name", name.c_str());
}

// Takes the first section and the first value with a matching name; later duplicates are ignored.
// A value that is present but empty returns true with "".
bool Settings::GetString(const std::string& section, const std::string& name, std::string* value) {
  auto doc = Current();
  pugi::xml_node s = doc->document_element().find_child_by_attribute("section", "name", section.c_str());
  if (!s) return false;
  pugi::xml_node v = s.find_child_by_attribute("value", "name", name.c_str());
  if (!v) return false;
  if (value) *value = v.text().get();
  return true;
}

// The fallback stands in for a missing value only; a present but empty one is returned as "".
std::string Settings::GetString(const std::string& section, const std::string& name, const std::string& fallback) {
  std::string value;
  return GetString(section, name, &value) ? value : fallback;
}

// Accepts one whole number with optional blanks around it: " 42 " gives 42, while "42 MB", blank
// text and numbers beyond long long give false. *value is untouched on failure.
bool Settings::GetNumber(const std::string& section, const std::string& name, long long* value) {
  std::string text;
  if (!GetString(section, name, &text)) return false;
  const char* begin = text.c_str();
  while (*begin == ' ' || *begin == '\t' || *begin == '\n') ++begin;
  if (*begin == '\0') return false;
  char* end = nullptr;
  // Must be cleared first: strtoll sets errno on overflow but does not reset it on success.
  errno = 0;
  // Base 0 lets the prefix choose the base: "0x10" gives 16 and "010" gives 8.
  long long n = std::strtoll(begin, &end, 0);
  while (end && (*end == ' ' || *end == '\t' || *end == '\n')) ++end;
  if (errno != 0 || end == begin || (end && *end != '\0')) return false;
  if (value) *value = n;
  return true;
}

// Returns the fallback for text that is not a number as well as for a missing value.
long long Settings::GetNumber(const std::string& section, const std::string& name, long long fallback) {
  long long n = 0;
  return GetNumber(section, name, &n) ? n : fallback;
}

// With settings in /etc/app/settings.xml, "keys/main" becomes /etc/app/keys/main. An empty path
// stays empty, so callers can still tell that nothing is set.
std::string Settings::ResolvePath(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  std::string file = FilePath();
  std::string::size_type slash = file.rfind('/');
  // No settings file, or one given by bare name, has no folder to prepend; the path then stays
  // relative to the current directory.
  if (slash == std::string::npos) return path;
  return file.substr(0, slash + 1) + path;
}

}  // namespace platform
