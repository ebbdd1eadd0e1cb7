// Matching a name against a wildcard pattern: "*" any run of characters
// (also none), "?" one character, "[...]" one character of a set with
// ranges ("[a-z0-9_]"), negated by a leading "!" or "^"; "\" takes the next
// character literally. An unterminated "[" is an ordinary character. With
// `foldCase` ASCII letters match either case. Names are byte strings; the
// match runs in time proportional to name length times pattern length.
#pragma once

namespace platform {

bool WildcardMatch(const char* name, const char* pattern, bool foldCase);

}  // namespace platform
