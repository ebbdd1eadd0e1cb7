#include "host/copy/CopyWorkers.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "host/job/CopyTracker.h"
#include "host/job/EntryNotesReport.h"
#include "host/job/PluginLoader.h"
#include "host/job/ServiceLog.h"
#include "host/job/StreamOutput.h"
#include "host/stream/StreamSet.h"
#include "host/util/FileUtil.h"
#include "host/util/HostError.h"
#include "host/util/PausePoint.h"
#include "host/util/SharedProgress.h"
#include "host/util/StopSignals.h"
#include "interfaces/KyEvent.h"
#include "platform/util/ThreadAnnotations.h"

namespace dmhost {

namespace {

enum RequestState : char { kWaiting, kTaken, kDone, kFailed };

// The requests of one reader kind, handed out in order to whichever
// stream asks first.
class RequestQueue {
 public:
  // Indices start at `firstIndex`, so two queues number one list of states.
  RequestQueue(const std::vector<RequestSpec>* requests, size_t firstIndex)
      : requests_(requests), firstIndex_(firstIndex) {}

  bool Take(RequestSpec* next, size_t* index) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (next_ >= requests_->size()) return false;
    *next = (*requests_)[next_];
    *index = firstIndex_ + next_++;
    return true;
  }

 private:
  const std::vector<RequestSpec>* requests_;
  const size_t firstIndex_;
  std::mutex mutex_;
  size_t next_ VS_GUARDED_BY(mutex_) = 0;
};

// One stream of the set and the reader thread that writes it. The thread
// alone touches `current`, `lastExtentRequest`, `outcome` and the tracker
// until it is joined.
struct Worker {
  int number = 0;
  std::string path;
  std::unique_ptr<StreamOutput> output;
  std::unique_ptr<CopyTracker> tracker;
  JobSpec spec;
  JobOutcome outcome;
  size_t current = 0;
  size_t lastExtentRequest = SIZE_MAX;
};

// The disk a request sends: a VM's first request sends its first image
// disk (and its configuration files), every other request the disk it names.
struct SentDisk {
  std::string vm;
  std::string disk;  // "" for a VM without image disks
};

// The options of a request of `vm` that sends `disk` (and, for the VM's
// first request, its configuration files): every other disk of the VM is
// marked done, so no other request sends it again.
std::string OptionsSending(const CopyPlan& plan, const std::string& vm, const std::vector<std::string>& disks,
                           const std::string& disk) {
  CopyPlan one;
  std::vector<std::string>& done = one.folderDisks[vm];
  auto folders = plan.folderDisks.find(vm);
  if (folders != plan.folderDisks.end()) done = folders->second;
  for (const std::string& other : disks) {
    if (other != disk) done.push_back(other);
  }
  for (const auto& entry : plan.changeIds) {
    if (entry.first.first == vm && entry.first.second == disk) one.changeIds.insert(entry);
  }
  for (const auto& start : plan.startExtents) {
    // Matched as the reader matches disk names: without case.
    if (!disk.empty() && strcasecmp(start.first.c_str(), disk.c_str()) == 0) {
      one.startExtents.emplace_back(disk, start.second);
    }
  }
  return CopyRequestOptions(one, vm);
}

// The reader tells disks apart without case: a VM with two disks of one
// name in two cases cannot have them in separate requests.
bool NamesDifferInCase(const std::vector<std::string>& disks) {
  for (size_t i = 0; i < disks.size(); ++i) {
    for (size_t j = i + 1; j < disks.size(); ++j) {
      if (strcasecmp(disks[i].c_str(), disks[j].c_str()) == 0) return true;
    }
  }
  return false;
}

std::vector<SentDisk> SetRequestDisks(const CopyPlan& plan, const ImageDiskMap& imageDisks,
                                      std::vector<RequestSpec>* requests) {
  std::vector<SentDisk> sent;
  for (const std::string& vm : plan.vms) {
    auto found = imageDisks.find(vm);
    std::vector<std::string> disks = found == imageDisks.end() ? std::vector<std::string>() : found->second;
    if (NamesDifferInCase(disks)) {
      RequestSpec whole;
      whole.srcPath = vm;
      whole.hasOptions = true;
      whole.options = CopyRequestOptions(plan, vm);
      requests->push_back(whole);
      sent.push_back({vm, ""});
      continue;
    }
    for (size_t i = 0; i < disks.size() || i == 0; ++i) {
      const std::string disk = i < disks.size() ? disks[i] : "";
      RequestSpec r;
      r.srcPath = i == 0 ? vm : vm + "\\" + disk;
      r.hasOptions = true;
      r.options = OptionsSending(plan, vm, disks, disk);
      requests->push_back(r);
      sent.push_back({vm, disk});
    }
  }
  return sent;
}

// The job of stream `k`: its stream number and set token in the init
// parameters, its requests from `queue`.
JobSpec WorkerJob(const JobSpec& job, int k, const std::string& token, RequestQueue* queue, bool extent, Worker* w,
                  std::vector<char>* states) {
  JobSpec spec = job;
  spec.init.nField04 = k;
  std::snprintf(spec.init.jobToken, sizeof(spec.init.jobToken), "%s", token.c_str());
  spec.takeRequest = [queue, extent, w, states](RequestSpec* next) {
    size_t index = 0;
    if (!queue->Take(next, &index)) return false;
    w->current = index;
    if (extent) w->lastExtentRequest = index;
    (*states)[index] = kTaken;
    return true;
  };
  spec.requestEnded = [w, states](const RequestSpec&, bool succeeded) {
    (*states)[w->current] = succeeded ? kDone : kFailed;
  };
  return spec;
}

// Where a stopped set stands: the VMs with a request not done, and the
// disks a stream was cut in.
SetStop StopOfSet(int streams, const ImageDiskMap& imageDisks, const std::vector<RequestSpec>& requests,
                  const std::vector<SentDisk>& sent, const std::vector<RequestSpec>& collections,
                  const std::vector<char>& states, const std::vector<std::unique_ptr<Worker>>& workers) {
  SetStop stop;
  stop.streams = streams;
  stop.imageDisks = &imageDisks;
  for (size_t i = 0; i < states.size(); ++i) {
    if (states[i] == kDone) continue;
    stop.incompleteVMs.insert(
        RequestTop(i < requests.size() ? requests[i].srcPath : collections[i - requests.size()].srcPath));
  }
  for (const auto& w : workers) {
    const DiskProgress* d = w->tracker->CurrentDisk();
    size_t i = w->lastExtentRequest;
    if (d == nullptr || d->isCollection || d->lastExtent == 0 || i >= sent.size() || states[i] == kDone) continue;
    if (d->vm != sent[i].vm || d->disk != sent[i].disk) continue;
    stop.cuts[d->vm].push_back({d->disk, d->lastExtent});
  }
  return stop;
}

void AddOutcome(const Worker& w, JobOutcome* all) {
  const JobOutcome& o = w.outcome;
  all->succeeded = all->succeeded && o.succeeded;
  all->interrupted = all->interrupted || o.interrupted;
  if (all->failedCall.empty() && !o.failedCall.empty()) {
    all->failedCall = o.failedCall;
    all->failedReader = o.failedReader;
  }
  all->failedRequests.insert(all->failedRequests.end(), o.failedRequests.begin(), o.failedRequests.end());
  if (all->streamError.empty() && !o.streamError.empty()) {
    all->streamError = w.path + ": " + o.streamError;
    all->brokenStream = w.path;
    all->streamErrno = o.streamErrno;
  }
  all->streamClosed = all->streamClosed && o.streamClosed;
  all->totals.records += o.totals.records;
  all->totals.items += o.totals.items;
  all->totals.dataBytes += o.totals.dataBytes;
  all->totals.holeBytes += o.totals.holeBytes;
  all->streamBytes += o.streamBytes;
  AddEntryNotes(o.notes, &all->notes);
}

std::string SetNote(const std::string& first, int streams) {
  std::string note = "a set of " + std::to_string(streams) + " streams: " + first + ", " + SetMemberPath(first, 2);
  if (streams > 2) note += streams > 3 ? " ... " + SetMemberPath(first, streams) : ", " + SetMemberPath(first, 3);
  return note + "; ";
}

}  // namespace

int RunCopySet(const CopyPlan& plan, const ImageDiskMap& imageDisks, int streams, SessionOptions options,
               const RestartCommand& restart, SessionResult* result) {
  *result = SessionResult();
  JobSpec whole = BuildCopyJob(plan);
  std::vector<RequestSpec>& requests = whole.archiveFiles[0].requests;
  requests.clear();
  const std::vector<SentDisk> sent = SetRequestDisks(plan, imageDisks, &requests);
  const std::vector<RequestSpec> collections =
      whole.sameStream.empty() ? std::vector<RequestSpec>() : whole.sameStream[0].archiveFiles[0].requests;
  JobSpec extentJob = whole;
  extentJob.sameStream.clear();

  std::vector<std::unique_ptr<Worker>> workers;
  const uint64_t setId = NewSetId();
  for (int k = 1; k <= streams; ++k) {
    std::unique_ptr<Worker> w(new Worker());
    w->number = k;
    w->path = SetMemberPath(options.outPath, k);
    workers.push_back(std::move(w));
  }
  // Pipes first, in order: opening one waits for its reader, and a stop
  // then ends the program before any temporary name or lock is made.
  for (bool inPlace : {true, false}) {
    for (auto& w : workers) {
      // The later names are made here, not given: a link at one is not followed.
      const bool followLink = w->number == 1;
      if (w->output || (inPlace && !StreamOutput::WrittenInPlace(w->path, followLink))) continue;
      w->output = std::make_unique<StreamOutput>(w->path, followLink);
    }
  }
  PausePoint("set-open");

  PluginLibrary plugin;
  if (!StartSession(extentJob, options, &plugin)) return kExitFailed;
  std::string error;

  const uint64_t extentSize = SessionExtentSize(options);
  ProgressLine line(options.quiet ? ProgressMode::kNever : options.progress, options.command);
  line.SetTotal(options.expectedBytes);
  SharedProgress progress(&line);
  RequestQueue extentQueue(&requests, 0);
  RequestQueue collectionQueue(&collections, requests.size());
  std::vector<char> states(requests.size() + collections.size(), kWaiting);
  for (auto& w : workers) {
    const std::string token = SetToken(setId, w->number, streams);
    w->tracker = std::make_unique<CopyTracker>(progress.AddPart(), extentSize);
    w->spec = WorkerJob(extentJob, w->number, token, &extentQueue, true, w.get(), &states);
    if (!collections.empty()) {
      w->spec.sameStream.push_back(
          WorkerJob(whole.sameStream[0], w->number, token, &collectionQueue, false, w.get(), &states));
    }
  }

  KyEvent stop;
  const std::string serviceLog = JoinPath(SettingsLogDir(), "VMINFO.log");
  std::string threadError;
  const auto start = std::chrono::steady_clock::now();
  {
    StopSignalGuard signals(&stop);
    const int wakeFd = signals.WakeFd();
    std::vector<std::thread> threads;
    for (auto& w : workers) {
      Worker* worker = w.get();
      try {
        threads.emplace_back([worker, &plugin, &stop, wakeFd, &serviceLog]() {
          // An exception must not end the process from this thread: it
          // fails this stream and stops the others at their next extent.
          try {
            ServiceLogWatcher watcher(serviceLog);
            worker->outcome =
                RunJob(worker->spec, plugin, worker->output->fd(), &stop, wakeFd, worker->tracker.get(), &watcher);
          } catch (const std::exception& e) {
            worker->outcome = JobOutcome();
            worker->outcome.failedCall = std::string("the reader thread of ") + worker->path + ": " + e.what();
            stop.Set();
          }
        });
      } catch (const std::exception& e) {
        // The streams already running stop at their next extent.
        threadError = "cannot start the reader thread of " + worker->path + ": " + e.what();
        stop.Set();
        break;
      }
    }
    for (std::thread& t : threads) t.join();
  }
  result->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  line.Finish();

  JobOutcome& all = result->outcome;
  all.succeeded = all.streamClosed = true;
  CopyTracker merged(nullptr, extentSize);
  // As for one stream: one with its end record is kept, a cut one is not.
  // Every stream is on disk before any takes its name, and the first, which
  // names the set, takes its name last: a set is published whole or not at
  // all, and what was under these names before stays until then.
  bool setWhole = true;
  for (auto& w : workers) {
    if (!w->output->Seal(w->outcome.streamClosed, &error)) {
      w->outcome.streamClosed = w->outcome.succeeded = false;
      if (w->outcome.streamError.empty()) w->outcome.streamError = error;
    }
    setWhole = setWhole && w->outcome.streamClosed;
  }
  PausePoint("set-sealed");
  for (auto w = workers.rbegin(); w != workers.rend(); ++w) {
    if (!setWhole) {
      (*w)->output->Discard();
    } else if (!(*w)->output->Publish(&error)) {
      // The streams after it have their names; the first keeps the old
      // set's name, so neither set is taken for whole.
      (*w)->outcome.streamClosed = (*w)->outcome.succeeded = setWhole = false;
      if ((*w)->outcome.streamError.empty()) (*w)->outcome.streamError = error;
    }
    PausePoint(("set-published-" + std::to_string((*w)->number)).c_str());
  }
  for (auto& w : workers) {
    AddOutcome(*w, &all);
    merged.Absorb(*w->tracker);
  }
  if (!setWhole && !StreamOutput::WrittenInPlace(options.outPath, true)) {
    std::fprintf(stderr, "dmhost %s: no stream of the set took its name: what was at %s before is left as it was\n",
                 options.command.c_str(), options.outPath.c_str());
  }
  // A VM's requests may fail in several streams: the VM is named once, with
  // the first reason, as in a copy into one stream.
  std::vector<FailedRequest> byVM;
  for (const FailedRequest& f : all.failedRequests) {
    const std::string vm = RequestTop(f.srcPath);
    bool named = false;
    for (const FailedRequest& b : byVM) named = named || b.srcPath == vm;
    if (!named) byVM.push_back({vm, f.reason});
  }
  all.failedRequests = byVM;
  if (!threadError.empty()) {
    std::fprintf(stderr, "dmhost %s: %s\n", options.command.c_str(), threadError.c_str());
    return kExitFailed;
  }
  options.streamNote = SetNote(options.outPath, streams);
  options.restartAdvice = [&](const CopyTracker&) {
    PrintRestartAdvice(
        SetRestartAdvice(restart, plan, StopOfSet(streams, imageDisks, requests, sent, collections, states, workers)));
  };
  return ReportSession(whole, options, merged, result);
}

}  // namespace dmhost
