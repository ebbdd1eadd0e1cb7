// Which item each output path of a restore belongs to, so that two items
// that would land on one path are found before the second overwrites the
// first: a disk "dk" (restored as "dk.raw") and a configuration file
// "dk.raw" of one VM, or a file "a" and a file "a/b" (which needs "a" as a
// folder). Paths are relative to the restore folder, '/'-separated.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace dmhost {

class OutputClaims {
 public:
  // Claims the file `rel` for the item named `item`, and the folders above
  // it. True when the path was free or is already this item's (a repeated
  // item); false with the name of the item in the way in *owner.
  [[nodiscard]] bool ClaimFile(const std::string& rel, const std::string& item, std::string* owner);
  // Claims the folder `rel` (a folder disk or one of its folders) and the
  // folders above it; folders are shared, so only a file in the way or
  // above it is a collision.
  [[nodiscard]] bool ClaimFolder(const std::string& rel, const std::string& item, std::string* owner);

  // ClaimFolder (`folder`) or ClaimFile; a collision adds "items "A" and
  // "B" collide at <display>; the second is not restored" to *leftOut.
  bool ClaimOrReport(const std::string& rel, bool folder, const std::string& item, const std::string& display,
                     std::vector<std::string>* leftOut);

 private:
  // The item of a file claimed at `rel` or above it; null when none.
  const std::string* FileAtOrAbove(const std::string& rel) const;
  void ClaimFoldersAbove(const std::string& rel, const std::string& item);

  std::map<std::string, std::string> files_;    // path -> its item
  std::map<std::string, std::string> folders_;  // path -> the first item below it
};

}  // namespace dmhost
