// Drives one reader through a job, in the order the readers expect:
// factory, Initialize, setters, SetSnapEngineID, PreOpenArchiveFile, then
// per archive file OpenArchiveFile, its requests and Close, then delete;
// last the pipeline's end record. The file-level reader gets its own
// request cycle (OnSnapSrcPath(path), CreateListOfFilesToRead, SendFiles).
//
// The first failing call ends the requests; archive files already opened
// are still closed and the reader deleted, so mounts are torn down. The
// stream is then closed as failed. Nothing throws.
#pragma once

#include <string>
#include <vector>

#include "host/job/JobSpec.h"
#include "host/job/PluginLoader.h"
#include "interfaces/CPipelayer.h"

class KyEvent;

namespace dmhost {

struct FailedRequest {
  std::string srcPath;
  std::string reason;  // from the RequestWatcher; may be ""
};

// Told when each request begins, asked why one failed.
class RequestWatcher {
 public:
  virtual ~RequestWatcher() = default;
  virtual void Begin(const std::string& srcPath) = 0;
  virtual std::string FailureReason() = 0;
};

struct JobOutcome {
  bool succeeded = false;
  bool interrupted = false;  // a call failed after the stop event was set
  std::string failedCall;    // "OnSnapSrcPath [<path>]", "Initialize", ...
  // Requests that failed while the job went on (continueAfterFailedRequest);
  // the job then did not succeed, and failedCall names the first.
  std::vector<FailedRequest> failedRequests;
  ReaderKind failedReader = ReaderKind::kExtent;  // whose call it was (a job may drive several)
  std::string streamError;                        // the pipeline's error, when it has one
  std::string brokenStream;                       // of a set: the member whose pipeline has that error
  int streamErrno = 0;                            // its errno value (ECANCELED: a write given up on after a stop)
  bool streamClosed = false;                      // the end record was written (succeeded or closed as failed)
  bool notBegun = false;  // the reader failed to initialize: its stream held nothing and was not kept
  PipelineTotals totals;
  unsigned long long streamBytes = 0;
  // Entries the readers left out, read short or saw change while they read
  // them: a job with any is not a clean copy, whatever the stream's end says.
  EntryNotes notes;
};

// `cancelFd` (-1 for none): see CPipelayer::SetCancelFd. `watcher` may be
// null.
JobOutcome RunJob(const JobSpec& job, const PluginLibrary& plugin, int outFd, KyEvent* stop, int cancelFd,
                  PipelineObserver* observer, RequestWatcher* watcher = nullptr);

}  // namespace dmhost
