/*
 * Maps reader kinds to their names and factory symbols, and creates readers from a library opened
 * at run time. Load must succeed before Create is of use: it fills the symbol table that Create
 * indexes by kind. The handle is not kept, and nothing here closes it.
 */
#include "host/job/PluginLoader.h"

#include <dlfcn.h>

#include "readers/DataReaderVMware.h"
#include "readers/DataReaderVSExtent.h"
#include "readers/DataReaderVSFileCollection.h"
#include "readers/Factories.h"

namespace dmhost {

namespace {

// Both tables, like factories_, are indexed by the value of ReaderKind, so their order must follow
// the enum: 0 extent, 1 file collection, 2 file level. A new kind needs an entry in each, the
// loops' bound of 3 raised and a case in Create.
const char* const kNames[3] = {"extent", "filecollection", "filelevel"};
const char* const kFactories[3] = {"CreateDataReaderVSExtent", "CreateDataReaderVSFileCollection",
                                   "CreateDataReaderVMware"};

int Index(ReaderKind kind) { return static_cast<int>(kind); }

// Calls the symbol through the type of the factory it was resolved for
// (only the declaration's type is used: the host does not link the readers).
template <class FactoryFn>
DataReaderVSBase* Call(void* symbol, CPipelayer* pipe, KyEvent* stop, long long jobId) {
  return reinterpret_cast<FactoryFn*>(symbol)(pipe, stop, jobId);
}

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
  // All three factories are required, whichever one the job uses. A failure at the second leaves
  // the first already stored, so the result must be checked before Create is called.
  for (int i = 0; i < 3; ++i) {
    dlerror();
    void* sym = dlsym(handle, kFactories[i]);
    if (sym == nullptr) {
      *error = path + ": the plug-in does not export " + kFactories[i];
      return false;
    }
    factories_[i] = sym;
  }
  return true;
}

DataReaderVSBase* PluginLibrary::Create(ReaderKind kind, CPipelayer* pipe, KyEvent* stop, long long jobId) const {
  void* symbol = factories_[Index(kind)];
  if (symbol == nullptr) return nullptr;
  // decltype takes only the factory's declared type and makes no reference to the symbol, so the
  // host links without it.
  switch (kind) {
    case ReaderKind::kExtent:
      return Call<decltype(CreateDataReaderVSExtent)>(symbol, pipe, stop, jobId);
    case ReaderKind::kFileCollection:
      return Call<decltype(CreateDataReaderVSFileCollection)>(symbol, pipe, stop, jobId);
    case ReaderKind::kFileLevel:
      return Call<decltype(CreateDataReaderVMware)>(symbol, pipe, stop, jobId);
  }
  return nullptr;
}

}  // namespace dmhost
