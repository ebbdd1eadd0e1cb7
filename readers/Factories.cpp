// The plug-in's exported factories (declared in Factories.h, so a definition
// that drifts from the type the host calls through does not compile).
#include "readers/Factories.h"

#include <new>

#include "interfaces/EvEvent.h"
#include "readers/DataReaderVMware.h"
#include "readers/DataReaderVSExtent.h"
#include "readers/DataReaderVSFileCollection.h"

#define VS_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

template <class Reader>
Reader* CreateReader(CPipelayer* pipelayer, KyEvent* stopEvent, KYJobID jobId, const char* signature,
                     const char* errorText) {
  void* memory = ::operator new(sizeof(Reader), std::nothrow);
  if (!memory) {
    EvDebug::Error(signature, "%s", errorText);
    return nullptr;
  }
  // Nothing may escape into the host's extern "C" call: a constructor that
  // throws gives the same null as a failed allocation.
  try {
    return new (memory) Reader(pipelayer, stopEvent, jobId);
  } catch (...) {
    ::operator delete(memory);
    EvDebug::Error(signature, "%s", errorText);
    return nullptr;
  }
}

}  // namespace

VS_EXPORT DataReaderVSExtent* CreateDataReaderVSExtent(CPipelayer* pipelayer, KyEvent* stopEvent, KYJobID jobId) {
  return CreateReader<DataReaderVSExtent>(
      pipelayer, stopEvent, jobId, "DataReaderVSExtent* CreateDataReaderVSExtent(CPipelayer*, KyEvent*, KYJobID)",
      "Failed to create new DataReaderVSExtent object");
}

VS_EXPORT DataReaderVSFileCollection* CreateDataReaderVSFileCollection(CPipelayer* pipelayer, KyEvent* stopEvent,
                                                                       KYJobID jobId) {
  return CreateReader<DataReaderVSFileCollection>(
      pipelayer, stopEvent, jobId,
      "DataReaderVSFileCollection* CreateDataReaderVSFileCollection(CPipelayer*, KyEvent*, KYJobID)",
      "Failed to create new DataReaderVSFileCollection object");
}

VS_EXPORT DataReaderVMware* CreateDataReaderVMware(CPipelayer* pipelayer, KyEvent* stopEvent, KYJobID jobId) {
  return CreateReader<DataReaderVMware>(pipelayer, stopEvent, jobId,
                                        "DataReaderVMware* CreateDataReaderVMware(CPipelayer*, KyEvent*, KYJobID)",
                                        "Failed to create new DataReaderVMware object");
}
