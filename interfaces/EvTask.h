// The flags of a running job's task.
//
// The local platform reads the <taskFlag> entries of the job in section
// "Jobs" of the settings file (docs/settings-application.md).
#pragma once

class EvTask {
 public:
  // `kind`, `data` and `refresh` are accepted for the product's form and not
  // used here.
  EvTask(long long jobId, int kind, void* data, bool refresh);

  // Reads flag `option` into `value`. Returns 0 on success; a flag the job
  // does not declare reads as false. Nonzero, `value` untouched, when the job
  // is unknown, the flag is set to fail or its text is not a boolean.
  int getOptionBool(int option, bool& value);

 private:
  long long jobId_;
};
