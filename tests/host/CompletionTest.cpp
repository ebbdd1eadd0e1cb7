// The bash completion, sourced by bash-completion as the package installs
// it: --vm completes the VM folders of the snapshot folder on the line,
// --volume the volumes of the VM given there.
#include <cstdio>

#include "HostFixture.h"

namespace hosttest {
namespace {

const char kGuid[] = "42a1b2c3-d4e5-4f60-8172-8394a5b6c7c1";
const char kBashCompletion[] = "/usr/share/bash-completion/bash_completion";

// The completions bash offers for the words of `line` (the last one being
// completed), one per line.
std::string Complete(const testsupport::TempDir& tmp, const std::string& line) {
  const std::string script = std::string("source ") + kBashCompletion + "\nsource " + VS_SOURCE_DIR +
                             "/packaging/dmhost.bash-completion\nCOMP_LINE='" + line +
                             "'\nCOMP_POINT=${#COMP_LINE}\nread -ra COMP_WORDS <<< \"$COMP_LINE\"\n"
                             "[[ $COMP_LINE == *' ' ]] && COMP_WORDS+=('')\nCOMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
                             "_dmhost\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";
  testsupport::WriteFile(tmp / "complete.sh", script);
  const std::string cmd = "PATH='" + std::string(VS_BUILD_BIN_DIR) + "':$PATH bash " + tmp / "complete.sh" + " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof(buf), p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(CompletionTest, VmAndVolumeCompleteFromTheSnapshotFolder) {
  if (!testsupport::Exists(kBashCompletion)) GTEST_SKIP() << kBashCompletion;
  testsupport::TempDir tmp;
  DiskLayout l;
  l.extentSize = 4096;
  l.extents = 2;
  const std::string snap = tmp / "snapshot";
  MakeVM(snap, "web01", kGuid, {{DiskKind::kRaw, l}});
  MakeVM(snap, "db01", "42a1b2c3-d4e5-4f60-8172-8394a5b6c7c2", {{DiskKind::kRaw, l}});
  testsupport::WriteFile(snap + "/web01/volumes/Data/readme.txt", "a folder volume\n");
  testsupport::MakeDirs(snap + "/not-a-vm");

  struct Case {
    std::string line;
    std::string expected;
  };
  const Case cases[] = {
      {"dmhost copy --snapshot " + snap + " --vm ", "db01\nweb01\n"},
      {"dmhost copy --snapshot " + snap + " --vm w", "web01\n"},
      {"dmhost files --snapshot " + snap + " --vm web01 --volume ", "Data\n"},
      {"dmhost copy --vm ", "\n"},  // no snapshot folder on the line: nothing to offer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(Complete(tmp, c.line), c.expected);
  }
}

}  // namespace
}  // namespace hosttest
