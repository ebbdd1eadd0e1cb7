// The wildcard match the file-level reader filters walked names with.
#include <gtest/gtest.h>

#include <string>

#include "interfaces/Wildcard.h"

namespace {

TEST(Wildcard, Cases) {
  struct Case {
    std::string name;
    const char* pattern;
    bool foldCase;
    bool matches;
  } cases[] = {
      {"a.conf", "*.conf", false, true},
      {"a.conf.bak", "*.conf", false, false},
      {"A.CONF", "*.conf", true, true},
      {"A.CONF", "*.conf", false, false},
      {"ab", "a?", false, true},
      {"a", "a?", false, false},
      {"", "*", false, true},
      {"m", "[a-z]", false, true},
      {"m", "[!a-z]", false, false},
      {"-", "[a\\-]", false, true},
      // The upper end of a range may be escaped like its lower end.
      {"m", "[a-\\z]", false, true},
      {"\\", "[a-\\z]", false, false},
      {"]", "[]]", false, true},
      {"[x", "[x", false, true},
      {"a*b", "a\\*b", false, true},
      {"axb", "a\\*b", false, false},
      // Many stars against a long name that almost matches: answered by
      // trying each star once per position, not by trying every split.
      {std::string(20000, 'a'), "*a*a*a*a*a*a*a*a*a*a*b", false, false},
      {std::string(20000, 'a') + "b", "*a*a*a*a*a*a*a*a*a*a*b", false, true},
      {std::string(5000, 'a'), "*[a-c]*?*[!x]*a*", false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.matches, platform::WildcardMatch(c.name.c_str(), c.pattern, c.foldCase))
        << c.name.substr(0, 20) << " / " << c.pattern;
  }
}

}  // namespace
