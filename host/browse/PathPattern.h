// The patterns of restore --include and --exclude, matched against the
// paths ls shows (VM/disk/volume/path...): '*' is any run of characters
// within one name, '?' one character within a name, '**' any run of
// names (none included); everything else stands for itself. A pattern
// that matches a folder takes in everything below it, as restic's and
// borg's do.
#pragma once

#include <string>
#include <vector>

namespace dmhost {

class PathPattern {
 public:
  explicit PathPattern(const std::string& pattern);
  // True when the pattern matches `path` or one of the folders above it.
  bool Matches(const std::string& path) const;
  // True when something below the folder `path` may match: the walk goes
  // into a folder only then.
  bool MayMatchBelow(const std::string& path) const;
  const std::vector<std::string>& Names() const { return names_; }
  void SetName(size_t i, const std::string& name) { names_[i] = name; }

 private:
  std::vector<std::string> names_;
};

// Splits at '/', dropping empty names.
std::vector<std::string> SplitPath(const std::string& path);
// One name against one name pattern of '*' and '?'.
bool NameMatches(const std::string& name, const std::string& pattern);

}  // namespace dmhost
