// The .vmx reading (platform/vmx), its escapes and the GUID normalisation.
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
  // Decoding escapes never lengthens a value and never makes a control
  // character.
  const std::string decoded = vmx::DecodeVmxEscapes(text);
  if (decoded.size() > text.size()) std::abort();
  for (char c : decoded) {
    const unsigned char u = static_cast<unsigned char>(c);
    if ((u < 0x20 || u == 0x7f) && text.find(c) == std::string::npos) std::abort();
  }
  // A normalised GUID is canonical or empty.
  const std::string guid = vminfo::NormaliseGuid(text);
  if (!guid.empty() && guid.size() != 36) std::abort();
  return 0;
}
