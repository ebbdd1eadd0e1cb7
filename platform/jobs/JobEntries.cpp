/*
 * Finds job and option entries in the settings by their number and reads their "fail" mark.
 */
#include "platform/jobs/JobEntries.h"

#include "platform/app/SettingsEntries.h"

namespace platform {

pugi::xml_node FindJob(long long jobId) { return FindEntryByNumber("Jobs", "job", "id", jobId); }

pugi::xml_node FindJobEntry(pugi::xml_node const& job, char const* element, long long number) {
  // Entries without a usable number are passed over. An empty `job` has no children and so yields
  // an empty node.
  for (pugi::xml_node n : job.children(element)) {
    int64_t v = 0;
    if (EntryInt64(n, "number", &v) && v == number) return n;
  }
  return pugi::xml_node();
}

bool EntrySetToFail(pugi::xml_node const& entry) {
  bool fail = false;
  return EntryBool(entry, "fail", &fail) && fail;
}

}  // namespace platform
