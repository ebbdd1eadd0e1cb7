// Paths in the commands the host prints for the user to paste into a shell:
// safe text stays as it is, anything else comes back as one quoted word.
#include <gtest/gtest.h>

#include "host/util/ShellQuote.h"

namespace dmhost {
namespace {

TEST(ShellQuoteTest, QuotesWhatAShellWouldSplitOrExpand) {
  const struct {
    const char* text;
    const char* quoted;
  } cases[] = {
      {"/out/copy.stream", "/out/copy.stream"},
      {"disk-1.vmdk=12", "disk-1.vmdk=12"},
      {"zstd:3", "zstd:3"},
      {"", "''"},
      {"/my dir/x", "'/my dir/x'"},
      {"$HOME/x", "'$HOME/x'"},
      {"a;rm -rf b", "'a;rm -rf b'"},
      {"it's", "'it'\\''s'"},
      {"two\nlines", "'two\nlines'"},
      {"*.raw", "'*.raw'"},
      {"~user", "'~user'"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShellQuote(c.text), c.quoted) << c.text;
}

}  // namespace
}  // namespace dmhost
