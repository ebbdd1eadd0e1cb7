// The record of what a restore folder's images hold is read from a folder
// anyone may have written to: whatever it accepts must write back as the
// same record.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "FuzzInput.h"
#include "host/restore/RestoreStateText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::map<std::string, dmhost::ImageState> images;
  std::string why;
  if (!dmhost::ParseRestoreState(vsfuzz::AsText(data, size), &images, &why)) return 0;
  std::map<std::string, dmhost::ImageState> again;
  if (!dmhost::ParseRestoreState(dmhost::FormatRestoreState(images), &again, &why)) std::abort();
  if (again.size() != images.size()) std::abort();
  for (const auto& image : images) {
    auto it = again.find(image.first);
    if (it == again.end() || it->second.changeId != image.second.changeId || it->second.base != image.second.base ||
        it->second.stream != image.second.stream) {
      std::abort();
    }
  }
  return 0;
}
