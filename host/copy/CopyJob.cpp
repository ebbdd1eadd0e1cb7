/*
 * Turns a CopyPlan into what a copy runs on: the settings XML, the job, and the options text of
 * each request. Settings and job are built by separate functions but must describe the same thing,
 * so both take the realm, application, job and archive file ids from shared constants.
 * BuildCopyJob calls CopyRequestOptions once per VM and attaches a second job for folder disks
 * where the plan has them. The functions work from their arguments alone and keep no state between
 * calls.
 */
#include "host/copy/CopyJob.h"

#include <algorithm>
#include <cstring>
#include <pugixml.hpp>
#include <set>
#include <sstream>

#include "host/util/FileUtil.h"
#include "interfaces/VirtualServerMessages.h"

namespace dmhost {

namespace {

constexpr int kRealmId = 1;
constexpr int kAppId = 1;
// Links two settings entries: the application's clientId and the client's id must be equal for the
// application to lead to the store node.
constexpr int kStoreNodeClientId = 2;
constexpr int kSnapshotJobId = 1;
// An ESX-host instance with a full VM mount: the plainest road through the
// readers (no per-job results folder, no file-level mount).
constexpr int32_t kInstanceType = 100;
constexpr int32_t kMountType = 0;
// A file mount: the extent reader's items are the guest volumes.
constexpr int32_t kVolumeMountType = 1;

pugi::xml_node Section(pugi::xml_node root, const char* name) {
  pugi::xml_node s = root.append_child("section");
  s.append_attribute("name") = name;
  return s;
}

void Value(pugi::xml_node section, const char* name, const std::string& text) {
  pugi::xml_node v = section.append_child("value");
  v.append_attribute("name") = name;
  v.text() = text.c_str();
}

// Needs a capacity of at least 1. Text that is too long is cut to capacity - 1 bytes, so the zero
// fill always leaves a terminator: with capacity 8, "storehost" becomes "storeho".
void CopyInto(char* out, size_t capacity, const std::string& text) {
  std::memset(out, 0, capacity);
  std::memcpy(out, text.data(), std::min(text.size(), capacity - 1));
}

}  // namespace

std::string CopyLogDir(const std::string& workDir) { return JoinPath(workDir, "logs"); }
std::string CopyJobResultsDir(const std::string& workDir) { return JoinPath(workDir, "jobresults"); }

std::string BuildCopySettings(const CopyPlan& plan) {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("settings");

  pugi::xml_node platformSection = Section(root, "Platform");
  Value(platformSection, "sPhysicalMachineName", plan.storeNode);
  Value(platformSection, "sJobResultsDir", CopyJobResultsDir(plan.workDir));
  Value(platformSection, "sBaseDir", plan.workDir);
  // Job events need a management server to be addressed to; this machine.
  Value(platformSection, "sRealmServerHostName", "localhost");

  Value(Section(root, "Logging"), "sLogDir", CopyLogDir(plan.workDir));

  // With neither option set the whole section is left out, so an extent size of 0 is never written
  // as a value and the platform's default applies.
  if (plan.extentSize != 0 || plan.usedBlocksOnly) {
    pugi::xml_node disk = Section(root, "VirtualDisk");
    if (plan.extentSize != 0) Value(disk, "nExtentSize", std::to_string(plan.extentSize));
    if (plan.usedBlocksOnly) Value(disk, "bUsedBlocksOnly", "true");
  }
  if (!plan.compression.empty()) Value(Section(root, "Pipeline"), "sCompression", plan.compression);
  Value(Section(root, "ChangeTracking"), "sStateDir", plan.stateDir);

  pugi::xml_node snap = Section(root, "Snapshots").append_child("snapshot");
  // The job opens its archive file by this same id, which is how the request reaches the snapshot
  // folder given in dir.
  snap.append_attribute("archiveFileId") = kCopyArchiveFileId;
  snap.append_attribute("jobId") = kSnapshotJobId;
  snap.append_attribute("dir") = plan.snapshotDir.c_str();

  pugi::xml_node app = Section(root, "Application").append_child("application");
  app.append_attribute("id") = kAppId;
  app.append_attribute("realmId") = kRealmId;
  app.append_attribute("clientId") = kStoreNodeClientId;

  pugi::xml_node client = Section(root, "Clients").append_child("client");
  client.append_attribute("name") = plan.storeNode.c_str();
  client.append_attribute("id") = kStoreNodeClientId;

  pugi::xml_node copy = Section(root, "ArchiveManager").append_child("copy");
  // Group 1 and copy 1 are plain numbers here and again in BuildCopyJob's archive.open, so a
  // change must be made in both places.
  copy.append_attribute("archiveGroupId") = 1;
  copy.append_attribute("copyId") = 1;
  copy.append_attribute("precedence") = 1;

  // Declared without task options: no server name, so no login.
  Section(root, "Jobs").append_child("job").append_attribute("id") = static_cast<long long>(kCopyJobId);

  std::ostringstream out;
  doc.save(out, "  ");
  return out.str();
}

// Gathers disk entries from three sources in turn: change ids, folder disks, start extents. The
// set `named` records the disks already entered, and the two later loops skip those, so a later
// source does not add a second entry for the same disk.
std::string CopyRequestOptions(const CopyPlan& plan, const std::string& vm) {
  VirtualServer::SnapSrcPathOptions options;
  options.incrementalReplication = 1;
  std::set<std::string> named;
  for (const auto& entry : plan.changeIds) {
    if (entry.first.first != vm) continue;
    VirtualServer::SnapSrcPathDiskInfo disk;
    disk.diskName = entry.first.second;
    disk.cbtId = entry.second;
    // A disk with both a change id and a start extent gets one entry carrying both. For a.vmdk
    // with a change id and a start of 40, startExtent becomes 40 here and the last loop passes
    // over the disk.
    for (const auto& start : plan.startExtents) {
      if (start.first == disk.diskName) disk.startExtent = static_cast<int64_t>(start.second);
    }
    named.insert(disk.diskName);
    options.diskInfoList.push_back(disk);
  }
  // Folder disks are the file-collection reader's: the extent reader counts
  // them as done and sends nothing of them.
  auto folders = plan.folderDisks.find(vm);
  if (folders != plan.folderDisks.end()) {
    for (const std::string& name : folders->second) {
      if (named.count(name)) continue;
      VirtualServer::SnapSrcPathDiskInfo disk;
      disk.diskName = name;
      disk.processed = 1;
      named.insert(name);
      options.diskInfoList.push_back(disk);
    }
  }
  // Start extents name a disk but no VM, so those left over go into the options of whichever VM is
  // asked for. A disk marked done above keeps that entry and its start extent is not used.
  for (const auto& start : plan.startExtents) {
    if (named.count(start.first)) continue;
    VirtualServer::SnapSrcPathDiskInfo disk;
    disk.diskName = start.first;
    disk.startExtent = static_cast<int64_t>(start.second);
    named.insert(start.first);
    options.diskInfoList.push_back(disk);
  }
  return options.Encode();
}

JobSpec BuildCopyJob(const CopyPlan& plan) {
  JobSpec job;
  job.reader = ReaderKind::kExtent;
  job.jobId = kCopyJobId;
  job.instanceType.Set(kInstanceType);
  job.mountType.Set(plan.volumes ? kVolumeMountType : kMountType);
  job.blockLevel.Set(false);
  job.shortClientName.Set(plan.storeNode);
  job.continueAfterFailedRequest = true;
  // The same id as archive.open.archiveFileId below, here as text; the two must match.
  job.archiveFileList = std::to_string(kCopyArchiveFileId);

  job.init.realmId = kRealmId;
  job.init.appId = kAppId;
  job.init.jobId = kCopyJobId;
  CopyInto(job.init.storeNodeName, sizeof(job.init.storeNodeName), plan.storeNode);

  ArchiveFileSpec archive;
  archive.open.archiveFileId = kCopyArchiveFileId;
  archive.open.archiveGroupId = 1;
  archive.open.copyId = 1;
  archive.open.realmId = kRealmId;
  // An empty plan.vms gives an archive file without requests; it is not expanded to every VM here,
  // so the caller fills the list first.
  for (const std::string& vm : plan.vms) {
    RequestSpec r;
    r.srcPath = vm;
    r.hasOptions = true;
    r.options = CopyRequestOptions(plan, vm);
    archive.requests.push_back(r);
  }
  job.archiveFiles.push_back(archive);

  // Copied once the ids, node name and archive file are set but before sameStream gets an entry,
  // so the second job shares those values and has no nested job of its own. The extent requests
  // copied along are cleared below.
  JobSpec collections = job;
  collections.reader = ReaderKind::kFileCollection;
  collections.archiveFiles[0].requests.clear();
  for (const std::string& vm : plan.vms) {
    auto folders = plan.folderDisks.find(vm);
    // Only VMs with folder disks get a collection request: with VMs A and B and folder disks in B
    // alone, the extent job has two requests and this one has one.
    if (folders == plan.folderDisks.end() || folders->second.empty()) continue;
    RequestSpec r;
    r.srcPath = vm;  // collections have no change id: always whole
    collections.archiveFiles[0].requests.push_back(r);
  }
  // In volume mode the folderDisks entries only mark items as done in the extent options, so no
  // collection job is added.
  if (!collections.archiveFiles[0].requests.empty() && !plan.volumes) job.sameStream.push_back(collections);
  return job;
}

}  // namespace dmhost
