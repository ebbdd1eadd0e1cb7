#include "interfaces/Wildcard.h"

namespace platform {

namespace {

char Fold(char c, bool foldCase) { return foldCase && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Matches one character against the set that starts after "[" at `p`.
// Returns the position after "]" and whether `c` is in the set, or null
// when the set is not terminated (the "[" is then literal).
const char* MatchSet(const char* p, char c, bool foldCase, bool* in) {
  bool negate = *p == '!' || *p == '^';
  if (negate) ++p;
  bool found = false;
  bool first = true;
  c = Fold(c, foldCase);
  while (*p && (*p != ']' || first)) {
    first = false;
    char lo = *p;
    if (lo == '\\' && p[1]) lo = *++p;
    ++p;
    char hi = lo;
    if (*p == '-' && p[1] && p[1] != ']') {
      ++p;  // at the range's upper end, which may be escaped too
      if (*p == '\\' && p[1]) ++p;
      hi = *p++;
    }
    lo = Fold(lo, foldCase);
    hi = Fold(hi, foldCase);
    if (lo <= c && c <= hi) found = true;
  }
  if (*p != ']') return nullptr;
  *in = found != negate;
  return p + 1;
}

}  // namespace

bool WildcardMatch(const char* name, const char* pattern, bool foldCase) {
  if (!name || !pattern) return false;
  const char* n = name;
  const char* p = pattern;
  // The last "*" seen and the name position it was tried at: on a mismatch
  // the star takes one more character, which keeps the match linear per star.
  const char* starP = nullptr;
  const char* starN = nullptr;
  while (*n) {
    if (*p == '*') {
      while (*p == '*') ++p;
      if (!*p) return true;
      starP = p;
      starN = n;
      continue;
    }
    bool ok = false;
    const char* next = p + 1;
    if (*p == '?') {
      ok = true;
    } else if (*p == '[') {
      bool in = false;
      const char* after = MatchSet(p + 1, *n, foldCase, &in);
      if (after) {
        ok = in;
        next = after;
      } else {
        ok = *n == '[';
      }
    } else if (*p) {
      char literal = *p;
      if (literal == '\\' && p[1]) {
        literal = p[1];
        next = p + 2;
      }
      ok = Fold(literal, foldCase) == Fold(*n, foldCase);
    }
    if (ok) {
      p = next;
      ++n;
      continue;
    }
    if (!starP) return false;
    p = starP;
    n = ++starN;
  }
  while (*p == '*') ++p;
  return !*p;
}

}  // namespace platform
