// The extent reader's lifecycle and the outline of one request (OnSnapSrcPath);
// the steps of a request are in DataReaderVSExtent_Request.cpp.
#include "readers/DataReaderVSExtent.h"

#include "readers/InstanceTypes.h"
#include "readers/NoThrow.h"

DataReaderVSExtent::DataReaderVSExtent(CPipelayer* pipelayer, KyEvent* stopEvent, KYJobID jobId)
    : DataReaderVSDiskBase(pipelayer, stopEvent, jobId, "DM_VSEXT\t", "nDATAREADERVSEXT", "DataReaderVSExtent") {}

DataReaderVSExtent::~DataReaderVSExtent() { CloseAllDiskHandlesAtTeardown(); }

int DataReaderVSExtent::PreOpenArchiveFile(char* list) {
  return nothrow::GuardOperation(m_pLogDef, "DataReaderVSExtent::PreOpenArchiveFile",
                                 [&]() -> int { return DataReaderVSBase::PreOpenArchiveFile(list); });
}

int DataReaderVSExtent::HandleSnapSrcPath(FSRSnapSrcPath* request) {
  const char* sourcePath = request && request->srcPath ? request->srcPath : "";
  KYlog(m_pLogDef, 1, "Received SnapSrcPath [%s] ", sourcePath);

  VirtualServer::SnapSrcPathOptions options;
  ProcessSnapSrcPathOptions(request ? request->options : nullptr, options);
  m_bIncrementalReplication = options.incrementalReplication != 0;
  if (diskplan::IsAlternateNameMode(options)) m_bSkipVMGuidMatch = true;

  if (CheckForSnapPathProcessed(sourcePath)) {
    KYlog(m_pLogDef, 1, "Path:[%s] already processed", sourcePath);
    return 0;
  }
  RequestPath path;
  if (!ParseSourcePath(sourcePath, path)) return -1;

  DataReaderVMCtx context;
  int status = PrepareVM(path, options, context);
  if (status != 0) return status;
  Items items;
  status = GetMountInfo(path, context, items);
  if (status != 0) return status;

  // Every item but a configuration file is planned: the transfer pass looks
  // the options up for all of them, the header pass opens those of type 1.
  diskplan::DiskPlan plan = diskplan::PlanDisks(
      options, items, [](DataReaderVSExent_VMMountInfo const& item) { return item.BackupType != 0; });

  // The first request that needs a disk without a handle opens and announces
  // every needed disk of the VM.
  if (path.diskPart.empty() || !GetDiskHandle(path.diskPart)) {
    status = SendDiskHeaders(path, items, plan, context);
    if (status != 0) return status;
  }
  unsigned long long handled = 0;
  status = SendItems(path, items, plan, context, handled);
  if (status != 0) return status;
  if (handled == 0) {
    status = NothingHandled(path, context);
    if (status != 0) return status;
  }
  if (!path.extentPart.empty()) return SendRequestedExtent(path, plan);
  return SendVMCompleted(path.vmGuid);
}
