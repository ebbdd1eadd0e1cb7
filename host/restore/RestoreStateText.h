// The text of a VM folder's ".dmhost-restore-state" (docs/host.md): a first
// line "dmhost restore state 1", then per image
// "image<TAB><disk><TAB><change id><TAB><base><TAB><stream>"; a tab, line
// break, '%' or other control character in a field is written %XX. The
// file lies in a folder anyone may have written to, so parsing refuses
// anything else. Nothing throws.
#pragma once

#include <map>
#include <string>

namespace dmhost {

struct ImageState {
  std::string changeId;  // the state the image holds; "" = none whole
  std::string base;      // the base of the copy that wrote it; "" = full
  std::string stream;    // the stream that last wrote it
};

// By disk name. False with "line N ..." in *why.
[[nodiscard]] bool ParseRestoreState(const std::string& text, std::map<std::string, ImageState>* images,
                                     std::string* why);
std::string FormatRestoreState(const std::map<std::string, ImageState>& images);

}  // namespace dmhost
