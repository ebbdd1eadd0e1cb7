/*
 * Joins DM_VERSION, or "unknown" when the build defines none, with the stream format's major and
 * minor numbers.
 */
#include "host/util/Version.h"

#include "platform/stream/StreamFormat.h"

#ifndef DM_VERSION
#define DM_VERSION "unknown"
#endif

namespace dmhost {

std::string VersionText() {
  return std::string("dmhost ") + DM_VERSION + " (stream format " + std::to_string(vsstream::kVersionMajor) + "." +
         std::to_string(vsstream::kVersionMinor) + ")";
}

}  // namespace dmhost
