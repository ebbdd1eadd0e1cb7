/*
 * Opens the plug-in library, looks up one factory per reader kind and creates readers through
 * them. The names, the factory symbols and the stored pointers share one index, the numeric value
 * of ReaderKind.
 */
#include "host/PluginLoader.h"

#include <dlfcn.h>

namespace dmhost {

namespace {

// Both arrays follow the order of ReaderKind's values; a kind added or moved in the enum needs the
// same change here and in the loops up to 3.
const char* const kNames[3] = {"extent", "filecollection", "filelevel"};
const char* const kFactories[3] = {"CreateDataReaderVSExtent", "CreateDataReaderVSFileCollection",
                                   "CreateDataReaderVMware"};

int Index(ReaderKind kind) { return static_cast<int>(kind); }

}  // namespace

bool ReaderKindFromName(const std::string& name, ReaderKind* kind) {
  for (int i = 0; i < 3; ++i) {
    if (name == kNames[i]) {
      *kind = static_cast<ReaderKind>(i);
      return true;
    }
  }
  return false;
}

const char* ReaderKindName(ReaderKind kind) { return kNames[Index(kind)]; }
const char* FactoryName(ReaderKind kind) { return kFactories[Index(kind)]; }

bool PluginLibrary::Load(const std::string& path, std::string* error) {
  path_ = path;
  // RTLD_NOW: a plug-in with a missing symbol fails here, not in mid-job.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    *error = path + ": cannot load the plug-in: " + (why ? why : "unknown error");
    return false;
  }
  for (int i = 0; i < 3; ++i) {
    dlerror();
    // Each factory is required, even one this job will not use, so an incomplete plug-in is
    // refused before the job starts.
    void* sym = dlsym(handle, kFactories[i]);
    if (sym == nullptr) {
      *error = path + ": the plug-in does not export " + kFactories[i];
      return false;
    }
    factories_[i] = reinterpret_cast<Factory>(sym);
  }
  return true;
}

DataReaderVSBase* PluginLibrary::Create(ReaderKind kind, CPipelayer* pipe, KyEvent* stop, long long jobId) const {
  Factory f = factories_[Index(kind)];
  return f ? f(pipe, stop, jobId) : nullptr;
}

}  // namespace dmhost
