// The command-line parser every command uses: what it accepts and the
// usage error it gives for everything else.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/util/ArgParser.h"
#include "host/util/HostError.h"

namespace dmhost {
namespace {

// One option that takes a single value, one that takes a value and may repeat, one flag without a
// value, and one or two positional arguments. The cases below depend on these limits.
ArgParser Parser() { return ArgParser("copy", {{"out"}, {"vm", true, true}, {"force", false}}, 1, 2); }

TEST(ArgParserTest, AcceptsValuesFlagsRepeatsAndPositionals) {
  // Both spellings of a value, `--vm=x` and `--vm y`, add to the same list in the order given.
  // After `--` even a word with leading dashes is positional.
  const ParsedArgs p =
      Parser().Parse({"snap", "--out", "a.stream", "--vm=x", "--vm", "y", "--force", "--", "--not-an-option"});
  EXPECT_FALSE(p.help());
  EXPECT_EQ(p.Get("out"), "a.stream");
  EXPECT_EQ(p.All("vm"), (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(p.Has("force"));
  EXPECT_EQ(p.positional(), (std::vector<std::string>{"snap", "--not-an-option"}));
  EXPECT_EQ(p.Get("missing", "fallback"), "fallback");
  // A lone `-` is a positional argument, and `--out=` counts as giving a value, though an empty
  // one.
  EXPECT_EQ(Parser().Parse({"-", "--out="}).positional(), std::vector<std::string>{"-"});
}

// Neither call has the required positional argument, and the first has an unknown option ahead of
// `-h`, yet no UsageError is thrown.
TEST(ArgParserTest, HelpAnywhereChecksNothingElse) {
  EXPECT_TRUE(Parser().Parse({"--bogus", "-h"}).help());
  EXPECT_TRUE(Parser().Parse({"--help"}).help());
}

TEST(ArgParserTest, RefusesWhatItDoesNotKnow) {
  // The leading "s" meets the minimum of one positional argument, so the option is the only thing
  // wrong. An unknown option is reported without its `=1`, and a suggestion appears only for a
  // near miss such as `--froce`.
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"s", "--bogus"}, "unknown option '--bogus'"},
      {{"s", "--bogus=1"}, "unknown option '--bogus'"},
      {{"s", "-qqqqq"}, "unknown option '-qqqqq'"},
      {{"s", "--froce"}, "unknown option '--froce'; did you mean --force?"},
      {{"s", "--out"}, "option '--out' needs a value"},
      {{"s", "--force=yes"}, "option '--force' takes no value"},
      {{"s", "--out", "a", "--out", "b"}, "option '--out' given more than once"},
      {{}, "missing argument"},
      {{"a", "b", "c"}, "unexpected argument 'c'"},
  };
  for (const auto& c : cases) {
    try {
      Parser().Parse(c.args);
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << "accepted: " << c.says;
    } catch (const UsageError& e) {
      EXPECT_EQ(e.command(), "copy");
      EXPECT_EQ(std::string(e.what()), c.says);
    }
  }
}

TEST(ArgParserTest, CountsAreStrictDecimals) {
  EXPECT_EQ(ParseCount("copy", "--streams", "0"), 0u);
  // The largest 64-bit value, 2^64 - 1, is accepted; one more, in the last case below, gets the
  // message about size instead of the one about form.
  EXPECT_EQ(ParseCount("copy", "--streams", "18446744073709551615"), 18446744073709551615ull);
  // The C library's strtoull would take a sign, leading space or trailing letters, so each has a
  // case here.
  const struct {
    const char* text;
    const char* says;
  } cases[] = {
      {"", "--streams must be a decimal number, not ''"},
      {"-1", "--streams must be a decimal number, not '-1'"},
      {"+1", "--streams must be a decimal number, not '+1'"},
      {"12k", "--streams must be a decimal number, not '12k'"},
      {" 1", "--streams must be a decimal number, not ' 1'"},
      {"18446744073709551616", "--streams is too large: '18446744073709551616'"},
  };
  for (const auto& c : cases) {
    try {
      ParseCount("copy", "--streams", c.text);
      ADD_FAILURE() << "accepted '" << c.text << "'";
    } catch (const UsageError& e) {
      EXPECT_EQ(std::string(e.what()), c.says);
    }
  }
}

}  // namespace
}  // namespace dmhost
