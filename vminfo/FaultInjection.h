// Test hook: setting "sFailOperation" of section "VMInfo" names operations
// that fail on purpose, as a comma-separated list of "Operation:code"
// (e.g. "MountVM:23,Connect:19"). Read afresh at every call, so a test can
// change it between calls by reloading the settings.
#pragma once

#include <string>

namespace vminfo {

// True when `operation` is listed; `*code` is then the listed code. Entries
// without a ':' or with a code that is not a decimal int are ignored, and
// `*malformed` (if given) receives the first of them for the log.
[[nodiscard]] bool InjectedFailure(const std::string& operation, int* code, std::string* malformed);

}  // namespace vminfo
