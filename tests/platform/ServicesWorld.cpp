/*
 * Completes a test's settings with the default Security section, unless their text already
 * contains name="Security", and loads them through the KeyedMachine.
 */
#include "ServicesWorld.h"

namespace platformtest {

void World::Load(std::string const& extraSections) {
  std::string sections;
  if (extraSections.find("name=\"Security\"") == std::string::npos) {
    sections = std::string(testsupport::KeyedMachine::kSecuritySection) + "\n";
  }
  keyed_.Load(sections + extraSections, "");
}

}  // namespace platformtest
