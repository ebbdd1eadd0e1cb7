/*
 * Lists a folder's entry names in sorted order, either all of them or only those of one kind.
 * ListEntries does the reading; the two public filters go through ListKind, which passes each
 * entry's full path to a test.
 */
#include "vminfo/FolderListing.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vminfo {

namespace {

bool ListKind(const std::string& folder, bool (*keep)(const std::string&), std::vector<std::string>* names,
              std::string* error) {
  std::vector<std::string> entries;
  bool openFailed = false;
  if (!ListEntries(folder, &entries, &openFailed, error)) return false;
  names->clear();
  for (const std::string& name : entries) {
    if (keep(folder + "/" + name)) names->push_back(name);
  }
  return true;
}

}  // namespace

bool ListEntries(const std::string& folder, std::vector<std::string>* names, bool* openFailed, std::string* error) {
  *openFailed = false;
  names->clear();
  DIR* handle = opendir(folder.c_str());
  if (!handle) {
    *openFailed = true;
    *error = "cannot open directory [" + folder + "]: " + std::strerror(errno);
    return false;
  }
  for (;;) {
    // readdir returns null both at the end and on an error; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    struct dirent* entry = readdir(handle);
    if (!entry) {
      if (errno != 0) {
        *error = "cannot list directory [" + folder + "]: " + std::strerror(errno);
        // Closed only after the message is built, as closedir may change errno.
        closedir(handle);
        return false;
      }
      break;
    }
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    names->push_back(name);
  }
  closedir(handle);
  // readdir promises no order; the datastore scan relies on this one to pick among .vmx files and
  // repeated GUIDs.
  std::sort(names->begin(), names->end());
  return true;
}

bool ListFolderFiles(const std::string& folder, std::vector<std::string>* names, std::string* error) {
  return ListKind(folder, IsRegularFile, names, error);
}

bool ListSubfolders(const std::string& folder, std::vector<std::string>* names, std::string* error) {
  return ListKind(folder, IsDirectory, names, error);
}

}  // namespace vminfo
