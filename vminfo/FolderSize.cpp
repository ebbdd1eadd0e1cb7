/*
 * Adds up the sizes of the regular files in a folder tree and writes the total only once the whole
 * walk has succeeded.
 */
#include "vminfo/FolderSize.h"

#include <filesystem>
#include <system_error>

namespace vminfo {

namespace fs = std::filesystem;

bool FolderSize(const std::string& folder, uint64_t* size, std::string* error) {
  std::error_code ec;
  uint64_t total = 0;
  fs::recursive_directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code statError;
    // The link test is needed because is_regular_file follows links, so a linked file would be
    // counted too.
    if (it->is_symlink(statError) || !it->is_regular_file(statError)) continue;
    uintmax_t bytes = it->file_size(statError);
    if (statError) {
      *error = "cannot size [" + it->path().string() + "]: " + statError.message();
      return false;
    }
    total += static_cast<uint64_t>(bytes);
  }
  if (ec) {
    *error = "cannot walk [" + folder + "]: " + ec.message();
    return false;
  }
  *size = total;
  return true;
}

}  // namespace vminfo
