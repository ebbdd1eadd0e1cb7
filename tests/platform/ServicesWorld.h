// A machine for the tests of the platform's services: settings that name a
// key file of the machine's own (unless a test brings its own "Security"
// section), so passwords can be stored, and the logs and job events the
// services write. The fixture checks after each test that no plain password
// of the settings reached a file.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KeyedMachine.h"
#include "TestSupport.h"

namespace platformtest {

class World {
 public:
  // Writes and loads the settings: the Security section, then
  // `extraSections`, with the placeholders of KeyedMachine::Load.
  void Load(std::string const& extraSections);

  std::string Stored(std::string const& plain) { return keyed_.Stored(plain); }
  std::string root() const { return keyed_.root(); }
  std::string jobResults() const { return keyed_.machine().jobResultsDir() + "/"; }
  std::string PlatformLog() const { return keyed_.machine().Log("VSPLATFORM"); }
  std::string DebugLog() const { return keyed_.machine().Log("EvDebug"); }
  // The job events file's lines.
  std::vector<std::string> Events(long long jobId) const { return keyed_.machine().JobEvents(jobId); }

  void ExpectNoSecretAnywhere() const { keyed_.ExpectNoSecretAnywhere(); }

 private:
  testsupport::KeyedMachine keyed_;
};

class PlatformServicesTest : public ::testing::Test {
 protected:
  void TearDown() override { world.ExpectNoSecretAnywhere(); }
  World world;
};

using testsupport::Lines;

}  // namespace platformtest
