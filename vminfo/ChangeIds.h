// Change ids name the state of a disk at one VM mount: "cid-" followed by 32
// lowercase hex digits from the kernel's random source, fresh at every call,
// so no two mounts ever share one. They are also safe as file names (the
// block reader keeps its change records under them).
#pragma once

#include <string>

namespace vminfo {

// False with a message when no random bytes can be had.
[[nodiscard]] bool NewChangeId(std::string* id, std::string* error);

}  // namespace vminfo
