// Task options of a running job, read through the scheduler.
//
// The local platform reads the <taskOption> entries of the job in section
// "Jobs" of the settings file (docs/settings-application.md).
#pragma once

class SchedularInterfaceNet {
 public:
  // Copies the text of task option `option` of job `jobId` into `buffer` of
  // `size` bytes, NUL-terminated. Returns nonzero when the option was read; an
  // option the job does not declare reads as empty text. Returns 0, leaving
  // `buffer` untouched, when the job is unknown, the option is set to fail
  // (always, or from its N-th read in this process on), or its text (with the
  // NUL) does not fit: a cut-off name or password would be silently wrong.
  static int GetTaskOptionString(long long jobId, int option, char* buffer, int size);
};
