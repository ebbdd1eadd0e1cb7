// The readers' boundary with the host: no exception crosses it. Every
// operation the host calls runs its body through GuardOperation, which turns
// an exception (out of memory, a library's error) into the operation's
// failure with a log line naming the operation, as the host expects a
// status and nothing else.
#pragma once

#include <exception>

#include "interfaces/KYlog.h"

namespace nothrow {

template <class Body>
int GuardOperation(_KyLogDef* logDef, const char* operation, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    KYlog(logDef, 1, "%s: unexpected error: %s", operation, e.what());
  } catch (...) {
    KYlog(logDef, 1, "%s: unexpected error", operation);
  }
  return -1;
}

// For teardown paths (destructors), where there is no status to return.
template <class Body>
void GuardTeardown(_KyLogDef* logDef, const char* operation, Body&& body) noexcept {
  GuardOperation(logDef, operation, [&] {
    body();
    return 0;
  });
}

}  // namespace nothrow
