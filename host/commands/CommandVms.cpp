// `dmhost vms --snapshot DIR`: what a copy of the folder would find, so a
// user can pick VMs by name and disks for --start-extent: each VM with its
// name, GUID and folder, its disks (format, size, bytes allocated) and its
// guest volumes.
#include <xxhash.h>

#include <cstdio>
#include <pugixml.hpp>

#include "host/commands/Commands.h"
#include "host/util/ArgParser.h"
#include "host/util/FileUtil.h"
#include "host/util/HostError.h"
#include "host/util/ProgressLine.h"
#include "host/util/SnapshotFolder.h"
#include "platform/vdisk/ImageFormat.h"

namespace dmhost {

namespace {

// Bytes of the disk that hold data, by the image's own block status.
bool AllocatedBytes(vdisk::Image* image, uint64_t* allocated, std::string* error) {
  *allocated = 0;
  for (uint64_t at = 0; at < image->size;) {
    uint64_t length = 0;
    bool has = false;
    if (!image->BlockStatus(at, image->size - at, &length, &has, error)) return false;
    if (length == 0) break;
    if (has) *allocated += length;
    at += length;
  }
  return true;
}

void PrintDisk(const SnapshotVM& vm, const std::string& name) {
  vdisk::Image image;
  std::string error;
  uint64_t allocated = 0;
  if (!vdisk::OpenImage(vm.folder, JoinPath(vm.folder, name), &image, &error) ||
      !AllocatedBytes(&image, &allocated, &error)) {
    std::printf("  disk %s: cannot be read: %s\n", name.c_str(), error.c_str());
    return;
  }
  std::printf("  disk %-24s %-12s %10s, %s allocated\n", name.c_str(), image.formatName.c_str(),
              HumanBytes(image.size).c_str(), HumanBytes(allocated).c_str());
}

// The service's rule for a volume without a declared GUID
// (docs/vminfo-service.md): XXH3-128 of "<vm guid>\n<name>".
std::string StableVolumeGuid(const std::string& vmGuid, const std::string& name) {
  std::string key = vmGuid + "\n" + name;
  XXH128_hash_t h = XXH3_128bits(key.data(), key.size());
  char hex[33];
  std::snprintf(hex, sizeof(hex), "%016llx%016llx", static_cast<unsigned long long>(h.high64),
                static_cast<unsigned long long>(h.low64));
  return CanonicalGuid(hex);
}

void PrintVolumes(const SnapshotVM& vm) {
  std::string manifest;
  std::string error;
  std::vector<std::pair<std::string, std::string>> volumes;  // name, guid
  if (ReadWholeFile(JoinPath(vm.folder, "volumes.xml"), &manifest, &error, 1u << 20)) {
    pugi::xml_document doc;
    if (!doc.load_buffer(manifest.data(), manifest.size())) {
      std::printf("  volumes: %s is not well-formed XML\n", JoinPath(vm.folder, "volumes.xml").c_str());
      return;
    }
    for (pugi::xml_node v : doc.child("volumes").children("volume")) {
      std::string name = v.attribute("name").value();
      std::string guid = CanonicalGuid(v.attribute("guid").value());
      volumes.emplace_back(name, guid.empty() ? StableVolumeGuid(vm.guid, name) : guid);
    }
  } else {
    std::vector<std::string> entries;
    std::string dir = JoinPath(vm.folder, "volumes");
    if (IsDirectory(dir) && ListFolder(dir, &entries, &error)) {
      for (const std::string& e : entries) {
        if (IsDirectory(JoinPath(dir, e))) volumes.emplace_back(e, StableVolumeGuid(vm.guid, e));
      }
    }
  }
  for (const auto& v : volumes) std::printf("  volume %-22s %s\n", v.first.c_str(), v.second.c_str());
}

}  // namespace

int CmdVms(const Args& args) {
  ArgParser parser("vms", {{"snapshot"}}, 0, 0);
  ParsedArgs a = parser.Parse(args);
  if (a.help()) return PrintHelp("vms");
  if (!a.Has("snapshot")) throw UsageError("vms", "--snapshot DIR is required");
  SnapshotListing listing;
  std::string error;
  if (!ListSnapshotVMs(AbsolutePath(a.Get("snapshot")), &listing, &error)) throw InputError(error);
  for (const std::string& s : listing.skipped) std::fprintf(stderr, "dmhost vms: skipped %s\n", s.c_str());
  for (const SnapshotVM& vm : listing.vms) {
    std::printf("VM \"%s\" %s %s\n", vm.name.c_str(), vm.guid.c_str(), vm.folder.c_str());
    for (const std::string& disk : vm.diskFiles) PrintDisk(vm, disk);
    PrintVolumes(vm);
  }
  if (listing.vms.empty()) std::printf("no VM (no folder with a .vmx and a GUID)\n");
  return kExitOk;
}

}  // namespace dmhost
