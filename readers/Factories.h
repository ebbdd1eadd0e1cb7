// The plug-in's exported factories, declared once for their definitions
// (Factories.cpp) and for the host, which resolves them with dlsym and must
// call each through exactly this type: calling a function through a pointer
// of another type is undefined, however alike the types look.
//
// Each returns a new reader the caller owns (delete through the virtual
// destructor), or null when it cannot be allocated (reported through the
// debug-event reporter).
#pragma once

#include "records/ReaderTypes.h"

class CPipelayer;
class KyEvent;
class DataReaderVMware;
class DataReaderVSExtent;
class DataReaderVSFileCollection;

extern "C" {
DataReaderVSExtent* CreateDataReaderVSExtent(CPipelayer* pipelayer, KyEvent* stopEvent, KYJobID jobId);
DataReaderVSFileCollection* CreateDataReaderVSFileCollection(CPipelayer* pipelayer, KyEvent* stopEvent, KYJobID jobId);
DataReaderVMware* CreateDataReaderVMware(CPipelayer* pipelayer, KyEvent* stopEvent, KYJobID jobId);
}
