// Everything the host needs to drive one reader through one job: which
// reader, the values for its setters, the archive-file list, the init and
// open parameters and the requests in order. Built from a job file
// (JobFile.h) or in memory by `dmhost copy` (CopyJob.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/job/ReaderKind.h"
#include "records/ReaderRecords.h"

namespace dmhost {

struct RequestSpec {
  std::string srcPath;
  bool hasOptions = false;   // false: the options pointer is null
  std::string options;       // XML text of the request options
  int32_t wildcardMode = 0;  // file-level reader
  uint64_t listAsIs = 0;     // file-level reader
};

// The first level of a request path: the VM of "<VM GUID>\<disk>".
inline std::string RequestTop(const std::string& srcPath) { return srcPath.substr(0, srcPath.find('\\')); }

// One OpenArchiveFile, the requests that follow it, then one Close.
struct ArchiveFileSpec {
  DMOpenArchiveParams open;
  std::vector<RequestSpec> requests;
  int closeArgument = 1;
};

// A setter is called only when its value is given.
template <typename T>
struct Optional {
  bool set = false;
  T value = T();
  void Set(const T& v) {
    set = true;
    value = v;
  }
};

struct JobSpec {
  ReaderKind reader = ReaderKind::kExtent;
  long long jobId = 0;  // the factory's job id

  Optional<long long> guiSequenceNumber;
  Optional<int32_t> instanceType;
  Optional<int32_t> mountType;
  Optional<bool> blockLevel;
  Optional<std::string> shortClientName;
  Optional<uint32_t> snapEngine;

  bool hasArchiveFileList = true;  // false: PreOpenArchiveFile gets null
  std::string archiveFileList;     // "7|8"
  unsigned long nonSnap = 0;       // file-level reader's second argument

  DMInitParams init;
  std::vector<ArchiveFileSpec> archiveFiles;
  // A failed request of the extent or file-collection reader does not end
  // the job: the next request is made (`dmhost copy`: one VM per request).
  bool continueAfterFailedRequest = false;
  // When set, the requests of the (one) archive file are taken from here,
  // one at a time, until it gives none: several readers at once share one
  // queue of requests (`dmhost copy --streams`). Called on the reader's
  // thread.
  std::function<bool(RequestSpec* next)> takeRequest;
  // When set, told how each request of the extent or file-collection
  // reader ended (its OnSnapSrcPath returned 0 or not).
  std::function<void(const RequestSpec& request, bool succeeded)> requestEnded;
  // Further readers driven the same way, one after the other, into the
  // same stream (a copy's file-collection disks after its extent disks).
  std::vector<JobSpec> sameStream;
};

}  // namespace dmhost
