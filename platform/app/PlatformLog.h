// The local platform's own log: component "VSPLATFORM" (VSPLATFORM.log in the
// log folder). The platform components write what they refused and why;
// never a password.
#pragma once

namespace platform {

void LogPlatform(char const* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace platform
