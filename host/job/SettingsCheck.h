// What `dmhost run` checks in a settings file beyond its XML form, and what
// it says when a reader's Initialize or OpenArchiveFile fails for a reason
// the settings hold.
//
// Checked: every <section> name is one the platform reads (docs/settings.md
// and the documents it names); in the sections whose values are all known,
// every <value> name is one of them; a value whose name says its kind
// (`n...` a number, `b...` true, false or a number) has that kind. Each
// problem is "<file>:<line>: <problem>", like a job file's. Nothing throws.
#pragma once

#include <string>

namespace dmhost {

// False with the first problem in *error.
[[nodiscard]] bool CheckSettingsFile(const std::string& path, std::string* error);

// For a failed call of a job ("Initialize", "OpenArchiveFile [archive file
// 7]"), the setting or folder of the loaded settings that explains it; ""
// when none does.
std::string ExplainFailedCall(const std::string& failedCall);

}  // namespace dmhost
