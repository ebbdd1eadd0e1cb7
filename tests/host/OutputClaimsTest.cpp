// Two items of a restore that would land on one path: the second is found
// before it overwrites the first, whichever of file and folder comes first.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/restore/OutputClaims.h"

namespace dmhost {
namespace {

// Runs pairs of claims through OutputClaims and checks whether the second may share the restore
// folder with the first. Each table row gives two claims, made in order on a fresh object, and the
// expected answer to the second. A refusal must also add one message to leftOut that names both
// items and the path.
struct Claim {
  const char* rel;
  bool folder;
  const char* item;
};

TEST(OutputClaimsTest, TheSecondOfTwoItemsOnOnePathIsRefused) {
  const struct {
    const char* name;
    Claim first;
    Claim second;
    // True for the same item claimed twice, for two folders on one path and for a file inside a
    // claimed folder. Whole path components count, not string prefixes: "vm/a" and "vm/ab" live
    // side by side, while "vm/a/b" cannot exist below the file "vm/a".
    bool secondClaimed;
  } cases[] = {
      {"a disk and a configuration file of its restored name",
       {"vm/dk.raw", false, "dk"},
       {"vm/dk.raw", false, "dk.raw"},
       false},
      {"the same item again", {"vm/a", false, "a"}, {"vm/a", false, "a"}, true},
      {"a file below a file", {"vm/a", false, "a"}, {"vm/a/b", false, "a/b"}, false},
      {"a file where a folder is", {"vm/a/b", false, "a/b"}, {"vm/a", false, "a"}, false},
      {"a folder where a file is", {"vm/a", false, "a"}, {"vm/a", true, "folder a"}, false},
      {"a folder below a file", {"vm/a", false, "a"}, {"vm/a/sub", true, "folder a/sub"}, false},
      {"a file in a folder disk's folder", {"vm/fd", true, "fd"}, {"vm/fd/x", false, "x"}, true},
      {"two folders on one path", {"vm/fd", true, "fd"}, {"vm/fd", true, "fd2"}, true},
      {"files side by side", {"vm/a", false, "a"}, {"vm/ab", false, "ab"}, true},
      {"another VM's file of the same name", {"vm1/a", false, "a"}, {"vm2/a", false, "a2"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutputClaims claims;
    std::vector<std::string> leftOut;
    // ASSERT, because a refused first claim would leave the second with nothing to collide with.
    ASSERT_TRUE(claims.ClaimOrReport(c.first.rel, c.first.folder, c.first.item, c.first.rel, &leftOut));
    EXPECT_EQ(claims.ClaimOrReport(c.second.rel, c.second.folder, c.second.item, c.second.rel, &leftOut),
              c.secondClaimed);
    if (c.secondClaimed) {
      EXPECT_TRUE(leftOut.empty());
    } else {
      ASSERT_EQ(leftOut.size(), 1u);
      EXPECT_EQ(leftOut[0], std::string("items \"") + c.first.item + "\" and \"" + c.second.item + "\" collide at " +
                                c.second.rel + "; the second is not restored");
    }
  }
}

}  // namespace
}  // namespace dmhost
