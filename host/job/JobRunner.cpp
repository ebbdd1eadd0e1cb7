#include "host/job/JobRunner.h"

#include <memory>
#include <vector>

#include "host/job/DiskCopyPlan.h"
#include "interfaces/KyEvent.h"
#include "readers/DataReaderVMware.h"
#include "readers/DataReaderVSBase.h"

namespace dmhost {

namespace {

std::vector<char> Writable(const std::string& text) {
  std::vector<char> v(text.begin(), text.end());
  v.push_back('\0');
  return v;
}

// Runs the calls up to and including the requests; returns the failing
// call's description or "" when all succeeded. `opened` counts the archive
// files whose OpenArchiveFile was made (they must be closed).
std::string Drive(const JobSpec& job, DataReaderVSBase* reader, const CPipelayer* pipe,
                  std::vector<const ArchiveFileSpec*>* toClose, KyEvent* stop, RequestWatcher* watcher,
                  std::vector<FailedRequest>* failedRequests) {
  if (reader->Initialize() != 0) return "Initialize";
  if (job.guiSequenceNumber.set) reader->setGuiSequenceNumber(job.guiSequenceNumber.value);
  if (job.instanceType.set) {
    reader->setVSInstanceType(static_cast<VirtualServerInstanceType>(job.instanceType.value));
  }
  if (job.mountType.set) reader->setMountType(static_cast<MountType>(job.mountType.value));
  if (job.blockLevel.set) reader->setVSBlockLevel(job.blockLevel.value);
  if (job.shortClientName.set) reader->setShortClientName(job.shortClientName.value.c_str());
  if (job.snapEngine.set && reader->SetSnapEngineID(job.snapEngine.value) != 0) {
    return "SetSnapEngineID [" + std::to_string(job.snapEngine.value) + "]";
  }

  // The host interface takes the list as a writable text.
  std::vector<char> list = Writable(job.archiveFileList);
  char* listArg = job.hasArchiveFileList ? list.data() : nullptr;
  bool fileLevel = job.reader == ReaderKind::kFileLevel;
  // Created through CreateDataReaderVMware, so the object is one; only its
  // virtual operations are called (the host does not link reader code).
  DataReaderVMware* fileLevelReader = fileLevel ? static_cast<DataReaderVMware*>(reader) : nullptr;
  int pre = fileLevel ? fileLevelReader->PreOpenArchiveFile(listArg, job.nonSnap) : reader->PreOpenArchiveFile(listArg);
  if (pre != 0) return "PreOpenArchiveFile [" + job.archiveFileList + "]";

  for (const ArchiveFileSpec& archive : job.archiveFiles) {
    if (reader->OpenArchiveFile(job.init, archive.open) != 0) {
      toClose->push_back(&archive);  // a failed open still counts for the reader's teardown
      return "OpenArchiveFile [archive file " + std::to_string(archive.open.archiveFileId) + "]";
    }
    toClose->push_back(&archive);
    RequestSpec taken;
    for (size_t i = 0;; ++i) {
      if (job.takeRequest ? !job.takeRequest(&taken) : i >= archive.requests.size()) break;
      const RequestSpec& r = job.takeRequest ? taken : archive.requests[i];
      FSRSnapSrcPath request;
      request.wildcardMode = r.wildcardMode;
      request.listAsIs = r.listAsIs;
      request.srcPath = r.srcPath.c_str();
      request.options = r.hasOptions ? r.options.c_str() : nullptr;
      if (watcher) watcher->Begin(r.srcPath);
      if (!fileLevel) {
        const bool succeeded = reader->OnSnapSrcPath(&request) == 0;
        if (job.requestEnded) job.requestEnded(r, succeeded);
        if (succeeded) continue;
        bool stopped = stop != nullptr && stop->Wait(0) == KyEvent::kSignaled;
        if (!job.continueAfterFailedRequest || stopped) return "OnSnapSrcPath [" + r.srcPath + "]";
        failedRequests->push_back({r.srcPath, watcher ? watcher->FailureReason() : ""});
        // A broken output fails every later request too: they are left to
        // the other streams of a set, or to the copy run again.
        if (pipe->HasError()) return "OnSnapSrcPath [" + r.srcPath + "]";
        continue;
      }
      // The volume is mounted by "<VM GUID>\<volume>"; the path inside the
      // volume after the first "/" is the list's business.
      std::string volume = r.srcPath.substr(0, r.srcPath.find('/'));
      if (fileLevelReader->OnSnapSrcPath(volume.c_str()) != 0) return "OnSnapSrcPath [" + volume + "]";
      std::string collectFile;
      if (fileLevelReader->CreateListOfFilesToRead(request, collectFile) != 0) {
        return "CreateListOfFilesToRead [" + r.srcPath + "]";
      }
      if (fileLevelReader->SendFiles(collectFile.c_str()) != 0) return "SendFiles [" + collectFile + "]";
    }
    // Closing right after the archive file's requests keeps the reader's
    // count of open archive files balanced whatever happens later.
    toClose->pop_back();
    int closed = fileLevel ? fileLevelReader->Close() : reader->Close(archive.closeArgument);
    if (closed != 0) return "Close [archive file " + std::to_string(archive.open.archiveFileId) + "]";
  }
  return "";
}

// One reader from its factory to its deletion; the failing call or "".
std::string DriveReader(const JobSpec& job, const PluginLibrary& plugin, CPipelayer* pipe, KyEvent* stop,
                        RequestWatcher* watcher, std::vector<FailedRequest>* failedRequests) {
  DataReaderVSBase* reader = plugin.Create(job.reader, pipe, stop, job.jobId);
  if (reader == nullptr) return FactoryName(job.reader);
  std::vector<const ArchiveFileSpec*> toClose;
  const size_t failedBefore = failedRequests->size();
  std::string failed = Drive(job, reader, pipe, &toClose, stop, watcher, failedRequests);
  // Requests that failed while the job went on fail the job in the end.
  if (failed.empty() && failedRequests->size() > failedBefore) {
    failed = "OnSnapSrcPath [" + (*failedRequests)[failedBefore].srcPath + "]";
  }
  // The file-collection reader ends its node loop at a stop and still
  // reports success; the nodes after that point are missing, so the job
  // must not be closed as succeeded.
  if (failed.empty() && job.reader == ReaderKind::kFileCollection && stop != nullptr &&
      stop->Wait(0) == KyEvent::kSignaled) {
    failed = "OnSnapSrcPath (stopped between two nodes of a file collection)";
  }
  for (const ArchiveFileSpec* archive : toClose) {
    int closed = job.reader == ReaderKind::kFileLevel ? static_cast<DataReaderVMware*>(reader)->Close()
                                                      : reader->Close(archive->closeArgument);
    (void)closed;  // the first failure is the one reported
  }
  delete reader;
  return failed;
}

}  // namespace

JobOutcome RunJob(const JobSpec& job, const PluginLibrary& plugin, int outFd, KyEvent* stop, int cancelFd,
                  PipelineObserver* observer, RequestWatcher* watcher) {
  JobOutcome out;
  CPipelayer pipe(outFd);
  pipe.SetCancelFd(cancelFd);
  pipe.SetObserver(observer);
  pipe.SetDiskCopyPlanner(DiskCopyPlanner(job));

  std::string failed = DriveReader(job, plugin, &pipe, stop, watcher, &out.failedRequests);
  out.failedReader = job.reader;
  for (const JobSpec& more : job.sameStream) {
    if (!failed.empty()) break;
    failed = DriveReader(more, plugin, &pipe, stop, watcher, &out.failedRequests);
    out.failedReader = more.reader;
  }
  pipe.SetObserver(nullptr);

  // A job that got through every call despite a late stop signal is done.
  out.interrupted = !failed.empty() && stop != nullptr && stop->Wait(0) == KyEvent::kSignaled;
  out.failedCall = failed;
  bool ok = failed.empty() && !pipe.HasError();
  if (pipe.HasError()) out.streamError = pipe.LastError();
  bool closed = pipe.Close(ok);
  if (!closed && out.streamError.empty()) out.streamError = pipe.LastError();
  out.streamErrno = pipe.ErrorCode();
  out.streamClosed = closed;
  out.succeeded = ok && closed;
  out.totals = pipe.Totals();
  out.notes = pipe.Notes();
  out.streamBytes = pipe.BytesWritten();
  return out;
}

}  // namespace dmhost
