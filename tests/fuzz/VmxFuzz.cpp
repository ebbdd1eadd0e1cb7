// The .vmx parser and the GUID normalisation it applies.
#include <cstdint>
#include <cstdlib>

#include "FuzzInput.h"
#include "vminfo/VmxFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > vminfo::kMaxVmxBytes) return -1;
  const std::string text = vsfuzz::AsText(data, size);
  vminfo::VmxConfig config;
  std::string error;
  if (!vminfo::ParseVmx(text, "fuzz.vmx", &config, &error) && error.empty()) std::abort();
  // A normalised GUID is canonical or empty.
  const std::string guid = vminfo::NormaliseGuid(text);
  if (!guid.empty() && guid.size() != 36) std::abort();
  return 0;
}
