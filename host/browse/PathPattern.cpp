#include "host/browse/PathPattern.h"

#include <vector>

namespace dmhost {

std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    if (slash > at) out.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return out;
}

// Iterative, with the usual one-star backtrack: linear in practice and
// never worse than the product of the lengths.
bool NameMatches(const std::string& name, const std::string& pattern) {
  size_t n = 0, p = 0, star = std::string::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++n;
      ++p;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (star != std::string::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

PathPattern::PathPattern(const std::string& pattern) : names_(SplitPath(pattern)) {}

namespace {

// Whether names[i..] of the pattern match path[j..] with `prefix` allowing
// the path to go on below a full match. A table over (i, j) keeps '**'
// from going exponential.
bool MatchFrom(const std::vector<std::string>& pat, const std::vector<std::string>& path, bool prefix, bool below) {
  const size_t P = pat.size(), N = path.size();
  // ok[i][j]: pat[i..] matches path[j..].
  std::vector<std::vector<char>> ok(P + 1, std::vector<char>(N + 1, 0));
  for (size_t j = 0; j <= N; ++j) ok[P][j] = (j == N) || prefix ? 1 : 0;
  for (size_t i = P; i-- > 0;) {
    for (size_t j = N + 1; j-- > 0;) {
      if (pat[i] == "**") {
        ok[i][j] = ok[i + 1][j] || (j < N && ok[i][j + 1]);
        if (below && j == N) ok[i][j] = 1;
      } else if (j < N) {
        ok[i][j] = NameMatches(path[j], pat[i]) && ok[i + 1][j + 1];
      } else {
        ok[i][j] = below ? 1 : 0;  // the path ended: what is below it may match the rest
      }
    }
  }
  return ok[0][0] != 0;
}

}  // namespace

bool PathPattern::Matches(const std::string& path) const {
  if (names_.empty()) return true;
  return MatchFrom(names_, SplitPath(path), true, false);
}

bool PathPattern::MayMatchBelow(const std::string& path) const {
  if (names_.empty()) return true;
  return MatchFrom(names_, SplitPath(path), true, true);
}

}  // namespace dmhost
