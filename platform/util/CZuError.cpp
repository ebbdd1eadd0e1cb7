/*
 * Joins a caller's text with the system's own words for an errno value.
 */
#include "interfaces/CZuError.h"

#include <cstring>

CZuError CZuError::FromErrno(int err, const std::string& what) {
  return CZuError(kSystem, err, what + ": " + std::strerror(err));
}
