// Which item each output path of a restore belongs to, so that two items
// that would land on one path are found before the second overwrites the
// first: a disk "dk" (restored as "dk.raw") and a configuration file
// "dk.raw" of one VM, or a file "a" and a file "a/b" (which needs "a" as a
// folder). Paths are relative to the restore folder, '/'-separated.
#pragma once

#include <map>
#include <string>

namespace dmhost {

class OutputClaims {
 public:
  // Claims the file `rel` for the item named `item`, and the folders above
  // it. True when the path was free or is already this item's (a repeated
  // item); false with the name of the item in the way in *owner.
  bool ClaimFile(const std::string& rel, const std::string& item, std::string* owner);

 private:
  std::map<std::string, std::string> files_;    // path -> its item
  std::map<std::string, std::string> folders_;  // path -> the first item below it
};

}  // namespace dmhost
