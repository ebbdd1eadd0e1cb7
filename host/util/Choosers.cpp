/*
 * Resolves what the user typed to one VM or one guest volume. Both choosers compare GUIDs first
 * and fall back to names through Matching, which prefers exact matches to those that ignore case.
 * One match is returned; several or none end in an exception whose text lists the candidates or
 * what there is.
 */
#include "host/util/Choosers.h"

#include <strings.h>

#include "host/util/FileUtil.h"
#include "host/util/HostError.h"

namespace dmhost {

namespace {

bool SameIgnoringCase(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

std::string DescribeVM(const SnapshotVM& vm) { return vm.guid + "  \"" + vm.name + "\"  " + vm.folder; }

// The candidates whose names match `given` exactly, else those that match
// ignoring case.
template <typename T, typename Names>
std::vector<const T*> Matching(const std::vector<T>& all, const std::string& given, Names names) {
  // Pointers into `all`, good only as long as that vector is neither changed nor destroyed.
  std::vector<const T*> exact;
  std::vector<const T*> loose;
  for (const T& candidate : all) {
    bool isExact = false;
    bool isLoose = false;
    for (const std::string& name : names(candidate)) {
      // An empty name is no name: without this, an empty `given` would match every candidate that
      // lacks one.
      if (name.empty()) continue;
      isExact = isExact || name == given;
      isLoose = isLoose || SameIgnoringCase(name, given);
    }
    if (isExact) exact.push_back(&candidate);
    if (isLoose) loose.push_back(&candidate);
  }
  // Each candidate is added at most once per list, however many of its names match. With volumes
  // "C" and "c", "C" finds one exactly, so the loose list holding both is not used.
  return exact.empty() ? loose : exact;
}

}  // namespace

// The result refers into `listing`, which must outlive it.
const SnapshotVM& ChooseVM(const std::string& command, const std::string& snapshotDir, const SnapshotListing& listing,
                           const std::string& given) {
  // Empty when `given` does not read as a GUID. A GUID that no VM has is still tried as a name
  // below, since a name may look like one.
  const std::string guid = CanonicalGuid(given);
  if (!guid.empty()) {
    for (const SnapshotVM& vm : listing.vms) {
      if (vm.guid == guid) return vm;
    }
  }
  std::vector<const SnapshotVM*> named = Matching(listing.vms, given, [](const SnapshotVM& vm) {
    return std::vector<std::string>{vm.name, BaseName(vm.folder)};
  });
  // A VM whose display name and folder name both match counts once, so it is not ambiguous with
  // itself.
  if (named.size() == 1) return *named[0];
  if (named.size() > 1) {
    std::string candidates;
    for (const SnapshotVM* vm : named) candidates += "\n  " + DescribeVM(*vm);
    throw UsageError(command, "--vm '" + given + "' names more than one VM; give its GUID:" + candidates);
  }
  std::string there;
  for (const SnapshotVM& vm : listing.vms) there += "\n  " + DescribeVM(vm);
  if (there.empty()) there = " none";
  if (!guid.empty()) throw InputError(snapshotDir + ": holds no VM with GUID " + guid + "; its VMs:" + there);
  throw InputError(snapshotDir + ": holds no VM named '" + given +
                   "' (by GUID, display name or folder name); its VMs:" + there);
}

size_t ChooseVolume(const std::string& command, const SnapshotVM& vm,
                    const std::vector<VMInfoStructs::SMountInfoFile>& volumes, const std::string& given) {
  if (volumes.empty()) {
    throw InputError("VM " + vm.guid + ": no guest volumes: VM [" + vm.guid + "] has no guest volumes");
  }
  const std::string guid = CanonicalGuid(given);
  // The test for an empty `guid` matters: a volume whose own GUID also canonicalizes to empty
  // would otherwise match any plain name.
  for (size_t i = 0; i < volumes.size() && !guid.empty(); ++i) {
    if (CanonicalGuid(volumes[i].sVolumeGUID) == guid) return i;
  }
  std::vector<const VMInfoStructs::SMountInfoFile*> named = Matching(
      volumes, given, [](const VMInfoStructs::SMountInfoFile& v) { return std::vector<std::string>{v.sVolumeName}; });
  // Matching hands out addresses of the elements of `volumes` itself, so the distance from its
  // start is the index: the third volume gives 2.
  if (named.size() == 1) return static_cast<size_t>(named[0] - volumes.data());
  if (named.size() > 1) {
    std::string candidates;
    for (const VMInfoStructs::SMountInfoFile* v : named) candidates += "\n  " + v->sVolumeName + "  " + v->sVolumeGUID;
    throw UsageError(command, "--volume '" + given + "' names more than one volume of VM " + vm.guid +
                                  " when case is ignored; give its exact name or GUID:" + candidates);
  }
  std::string names;
  for (const VMInfoStructs::SMountInfoFile& v : volumes) names += (names.empty() ? "" : ", ") + v.sVolumeName;
  throw InputError("VM " + vm.guid + " has no guest volume '" + given + "' (volumes: " + names + ")");
}

}  // namespace dmhost
