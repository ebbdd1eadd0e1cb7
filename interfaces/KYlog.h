// Logger of the product: printf-style lines, one log file per component.
//
// A reader allocates one _KyLogDef, initialises it with InitKYlog and hands it
// to every KYlog call. The definition holds no open file: each line is
// formatted in memory and appended to the component's log file with a single
// write, so lines of a crashed process are never half-written or lost.
#pragma once

#include <cstdarg>

struct _KyLogDef {
  char component[64];  // file name stem: the tag up to its first white space
  char levelName[64];  // settings name of this component's log level
  unsigned long threadId;
  long long jobId;
  int level;  // lines with a level above this are dropped
  bool initialised;
};

// Fills `def` for `tag` (e.g. "DM_VSEXT\t"); `levelName` names the setting
// (section "Logging") that gives the configured level, default 1.
// `threadId` is recorded in every line. Never fails; a null def is ignored.
void InitKYlog(_KyLogDef* def, const char* tag, const char* levelName, unsigned long threadId);

// Sets the job id printed in every following line of `def`.
void KYlogSetJobID(_KyLogDef* def, long long jobId);

// Appends one line when `level` is at most the configured level (level -1 is
// always written). A null or uninitialised def drops the line. Never throws.
void KYlog(_KyLogDef* def, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
void KYlogV(_KyLogDef* def, int level, const char* format, va_list args);
