// docs/quickstart.md runs as written: every ```sh block of the page, in
// order, in an empty folder, with the built dmhost on the PATH.
#include <cstdio>

#include "HostFixture.h"

namespace hosttest {
namespace {

// The ```sh blocks of `doc`, in order, one after the other.
std::string ShellBlocks(const std::string& doc) {
  std::string script;
  for (size_t at = doc.find("```sh\n"); at != std::string::npos; at = doc.find("```sh\n", at)) {
    const size_t start = at + 6;
    const size_t end = doc.find("```", start);
    if (end == std::string::npos) break;
    script += doc.substr(start, end - start);
    at = end + 3;
  }
  return script;
}

TEST(QuickStartTest, ItsCommandsRunAsWritten) {
  for (const char* tool : {"qemu-img", "sgdisk", "mkfs.ext4"}) {
    if (system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) != 0) GTEST_SKIP() << tool;
  }
  const std::string script = ShellBlocks(testsupport::ReadFile(std::string(VS_SOURCE_DIR) + "/docs/quickstart.md"));
  ASSERT_NE(script.find("dmhost restore conf.stream"), std::string::npos) << script;
  testsupport::TempDir tmp;
  testsupport::WriteFile(tmp / "quickstart.sh", "set -e\n" + script);
  const std::string cmd = "cd '" + tmp.path() + "' && PATH='" + std::string(VS_BUILD_BIN_DIR) +
                          "':/usr/sbin:/sbin:$PATH bash quickstart.sh 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof(buf), p)) > 0;) out.append(buf, n);
  const int status = pclose(p);
  EXPECT_EQ(status, 0) << out;
  // What the page shows each step giving.
  EXPECT_EQ(LinesWith(out, "system  ").size(), 1u) << out;
  EXPECT_EQ(LinesWith(out, "copy: 1 VM, 4 disks, 1 configuration file, 1 folder-disk file;").size(), 2u) << out;
  EXPECT_EQ(LinesWith(out, "(71 unchanged)").size(), 1u) << out;
  EXPECT_EQ(LinesWith(out, "port 8080").size(), 1u) << out;
  EXPECT_EQ(testsupport::ReadFile(tmp / "restored/564d7a01-2b3c-4d5e-8f60-718293a4b5c6/docs/notes.txt"),
            "first notes\nsecond notes\n");
}

}  // namespace
}  // namespace hosttest
