// Loads the data-reader plug-in with dlopen and creates readers through its
// exported factories. The library stays loaded for the life of the process
// (readers and the service library it loads may be alive until exit).
// Failures are false with a message naming the library and the symbol.
#pragma once

#include <string>

#include "host/job/ReaderKind.h"

class CPipelayer;
class KyEvent;
class DataReaderVSBase;

namespace dmhost {

// "extent", "filecollection", "filelevel"; false for any other text.
bool ReaderKindFromName(const std::string& name, ReaderKind* kind);
const char* ReaderKindName(ReaderKind kind);
// The factory symbol, e.g. "CreateDataReaderVSExtent".
const char* FactoryName(ReaderKind kind);

class PluginLibrary {
 public:
  // Loads `path` (once per process) and resolves the three factories.
  [[nodiscard]] bool Load(const std::string& path, std::string* error);
  const std::string& path() const { return path_; }
  // Null when the factory returns null (the plug-in reported why).
  DataReaderVSBase* Create(ReaderKind kind, CPipelayer* pipe, KyEvent* stop, long long jobId) const;

 private:
  std::string path_;
  // The resolved symbols; each is converted back to its own function type
  // (readers/Factories.h) before it is called.
  void* factories_[3] = {nullptr, nullptr, nullptr};
};

}  // namespace dmhost
