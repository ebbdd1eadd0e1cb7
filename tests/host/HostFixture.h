// A fixture for end-to-end tests of dmhost: a scratch folder with a
// snapshot folder, a change-id state folder and helpers that run the
// program's commands with the test's folders.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "HostHarness.h"
#include "TestSupport.h"

namespace hosttest {

class HostFixture : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return tmp_ / name; }
  std::string Snapshot() const { return Path("snapshot"); }
  std::string StateDir() const { return Path("state"); }

  // dmhost copy with this test's snapshot and state folders; no progress
  // unless `extra` asks for it.
  RunResult Copy(const std::string& out, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"copy", "--snapshot", Snapshot(), "--out", Path(out), "--state-dir", StateDir()};
    if (std::find(extra.begin(), extra.end(), "--progress") == extra.end()) {
      extra.push_back("--progress");
      extra.push_back("never");
    }
    args.insert(args.end(), extra.begin(), extra.end());
    return Dmhost(args);
  }
  RunResult Restore(const std::string& stream, const std::string& to, bool force = false) {
    std::vector<std::string> args = {"restore", Path(stream), "--to", Path(to), "--progress", "never"};
    if (force) args.push_back("--force");
    return Dmhost(args);
  }
  RunResult Verify(const std::string& stream) { return Dmhost({"verify", Path(stream)}); }
  RunResult List(const std::string& stream) { return Dmhost({"list", Path(stream)}); }

  // The extent items `dmhost list` shows.
  std::vector<ListedItem> Extents(const std::string& stream) {
    std::vector<ListedItem> extents;
    for (const ListedItem& item : ParseList(List(stream).out)) {
      if (item.name.find("\\Extent") != std::string::npos) extents.push_back(item);
    }
    return extents;
  }

  testsupport::TempDir tmp_;
};

}  // namespace hosttest
