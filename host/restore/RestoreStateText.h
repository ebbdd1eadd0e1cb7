// The text of a VM folder's ".dmhost-restore-state" (docs/host.md): a first
// line "dmhost restore state 1", then per image
// "image<TAB><disk><TAB><change id><TAB><base><TAB><stream>", then per image
// a restore is changing "changing<TAB><disk><TAB><stream><TAB><base><TAB>
// <change id it leads to><TAB><start extent>" (written before its first
// write, removed with its final record); a tab, line break, '%' or other
// control character in a field is written %XX. The
// file lies in a folder anyone may have written to, so parsing refuses
// anything else. Nothing throws.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace dmhost {

struct ImageState {
  std::string changeId;  // the state the image holds; "" = none whole
  std::string base;      // the base of the copy that wrote it; "" = full
  std::string stream;    // the stream that last wrote it
};

// The copy a restore is writing into an image: the image is whole again
// only once that same copy (same base, same change id it leads to, same
// start extent) has been restored to its end.
struct ChangeMark {
  std::string stream;    // its path, for the messages
  std::string base;      // "" = a full copy
  std::string changeId;  // what it leads to; "" when the stream does not say
  uint64_t startExtent = 1;
  bool operator==(const ChangeMark& o) const {
    return stream == o.stream && base == o.base && changeId == o.changeId && startExtent == o.startExtent;
  }
  bool operator!=(const ChangeMark& o) const { return !(*this == o); }
};

struct RestoreState {
  std::map<std::string, ImageState> images;    // by disk name
  std::map<std::string, ChangeMark> changing;  // by disk name: images being changed
};

// False with "line N ..." in *why.
bool ParseRestoreState(const std::string& text, RestoreState* state, std::string* why);
std::string FormatRestoreState(const RestoreState& state);

}  // namespace dmhost
