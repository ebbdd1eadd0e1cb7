// The record of what a restore folder's images hold is read from a folder
// anyone may have written to: whatever it accepts must write back as the
// same record.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzInput.h"
#include "host/restore/RestoreStateText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dmhost::RestoreState state;
  std::string why;
  if (!dmhost::ParseRestoreState(vsfuzz::AsText(data, size), &state, &why)) return 0;
  dmhost::RestoreState again;
  if (!dmhost::ParseRestoreState(dmhost::FormatRestoreState(state), &again, &why)) std::abort();
  if (again.images.size() != state.images.size() || again.changing != state.changing) std::abort();
  for (const auto& image : state.images) {
    auto it = again.images.find(image.first);
    if (it == again.images.end() || it->second.changeId != image.second.changeId ||
        it->second.base != image.second.base || it->second.stream != image.second.stream) {
      std::abort();
    }
  }
  return 0;
}
