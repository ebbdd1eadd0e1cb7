/*
 * Builds the list of a VM's folder volumes, from the manifest when an entry of that name exists
 * and otherwise from the subfolders. Both ways end in AddVolume, which settles the GUID, confines
 * the folder to the VM folder and sizes its file system before appending. The first volume that
 * fails ends the listing with false, while volumes appended before it stay in the output vector,
 * so a caller must not use that vector after a failure.
 */
#include "vminfo/GuestVolumes.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <xxhash.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <pugixml.hpp>
#include <set>

#include "platform/util/ConfinedFiles.h"
#include "vminfo/FolderListing.h"
#include "vminfo/PathRules.h"
#include "vminfo/TextUtil.h"
#include "vminfo/VmxFile.h"

namespace vminfo {

namespace {

const char kManifest[] = "volumes.xml";
const char kVolumesFolder[] = "volumes";

// Manifests list a few volumes; anything larger is not one.
constexpr size_t kMaxManifestBytes = 1u << 20;

// Anything at `path`, a link included (which is then checked where it leads).
bool Exists(const std::string& path) {
  struct stat st;
  // A dangling link counts as present too, so it goes to FromManifest and is not mistaken for a VM
  // without a manifest.
  return lstat(path.c_str(), &st) == 0;
}

// Appends one volume once every check has passed, so a failure adds nothing. `where` opens each
// message and tells which manifest entry or folder is meant.
bool AddVolume(const std::string& vmFolder, const std::string& vmGuid, const std::string& name,
               const std::string& guidText, const std::string& dir, const std::string& where,
               std::vector<GuestVolume>* volumes, std::string* error) {
  GuestVolume volume;
  volume.name = name;
  if (guidText.empty()) {
    // The GUID follows the name and not the folder: renaming a volume changes it, moving its
    // folder does not.
    volume.guid = DeriveVolumeGuid(vmGuid, name);
  } else {
    volume.guid = NormaliseGuid(guidText);
    if (volume.guid.empty()) {
      *error = where + ": guid [" + guidText + "] is not a GUID";
      return false;
    }
  }
  std::string resolveError;
  // This step works on the text alone; where links lead is checked by OpenInside below.
  if (!ResolveInside(vmFolder, dir, &volume.path, &resolveError)) {
    *error = where + ": " + resolveError;
    return false;
  }
  std::string folderError;
  int folder = platform::OpenInside(vmFolder, volume.path, platform::EntryKind::kDirectory, nullptr, &folderError);
  if (folder < 0) {
    *error = where + ": volume folder [" + volume.path + "] is missing or no folder of the VM: " + folderError;
    return false;
  }
  // The volume's size is the size of the file system holding the folder,
  // as a partition volume's is its partition's: a figure the file system
  // keeps, so mounting costs the same for a million files as for one, and
  // no path inside the folder, however long, can fail it.
  struct statvfs figures;
  const bool sized = fstatvfs(folder, &figures) == 0;
  // close() may overwrite errno, so it is kept for the message.
  const int savedErrno = errno;
  close(folder);
  if (!sized) {
    *error = where + ": cannot size the file system of [" + volume.path + "]: " + std::strerror(savedErrno);
    return false;
  }
  const uint64_t blocks = static_cast<uint64_t>(figures.f_blocks);
  // f_blocks counts in units of f_frsize; f_bsize stands in when that is zero.
  const uint64_t blockSize = static_cast<uint64_t>(figures.f_frsize ? figures.f_frsize : figures.f_bsize);
  // Dividing first detects a product that would wrap, and the size then stays at UINT64_MAX. 1000
  // blocks of 4096 bytes give 4096000; a zero block size skips the division and gives 0.
  volume.size = blockSize != 0 && blocks > UINT64_MAX / blockSize ? UINT64_MAX : blocks * blockSize;
  volumes->push_back(volume);
  return true;
}

// Appends in document order. A <volumes> element without children is a success with no volumes,
// and the subfolders are not tried instead.
bool FromManifest(const std::string& vmFolder, const std::string& vmGuid, const std::string& manifest,
                  std::vector<GuestVolume>* volumes, std::string* error) {
  std::string text;
  if (!platform::ReadFileInside(vmFolder, manifest, kMaxManifestBytes, &text, error)) return false;
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(text.data(), text.size());
  if (!parsed) {
    *error = manifest + ": offset " + std::to_string(parsed.offset) + ": " + parsed.description();
    return false;
  }
  pugi::xml_node root = doc.child("volumes");
  if (!root) {
    *error = manifest + ": no <volumes> element";
    return false;
  }
  std::set<std::string> names;
  int index = 0;
  for (pugi::xml_node node : root.children("volume")) {
    ++index;
    std::string where = manifest + ": volume " + std::to_string(index);
    std::string name = Trim(node.attribute("name").value());
    if (name.empty()) {
      *error = where + ": no name";
      return false;
    }
    // Two volumes of one name would also derive the same GUID.
    if (!names.insert(name).second) {
      *error = where + ": name [" + name + "] used twice";
      return false;
    }
    std::string dir = Trim(node.attribute("dir").value());
    // The default passes the same checks as a written dir, since the name is free text: "a/b"
    // leads to "volumes/a/b".
    if (dir.empty()) dir = std::string(kVolumesFolder) + "/" + name;
    if (!AddVolume(vmFolder, vmGuid, name, Trim(node.attribute("guid").value()), dir, where, volumes, error)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string DeriveVolumeGuid(const std::string& vmGuid, const std::string& name) {
  // The line break keeps the two parts apart. Only the VM GUID is lowercased, so "C" and "c"
  // derive different GUIDs.
  std::string key = ToLower(vmGuid) + "\n" + name;
  XXH128_hash_t hash = XXH3_128bits(key.data(), key.size());
  char hex[33];
  // Zero padding keeps each half at 16 digits, which with the terminator fills the 33 bytes: a low
  // half of 1 prints as 0000000000000001.
  std::snprintf(hex, sizeof(hex), "%016llx%016llx", static_cast<unsigned long long>(hash.high64),
                static_cast<unsigned long long>(hash.low64));
  return NormaliseGuid(hex);
}

bool ListGuestVolumes(const std::string& vmFolder, const std::string& vmGuid, std::vector<GuestVolume>* volumes,
                      std::string* error) {
  volumes->clear();
  std::string manifest = vmFolder + "/" + kManifest;
  if (Exists(manifest)) return FromManifest(vmFolder, vmGuid, manifest, volumes, error);

  std::string base = vmFolder + "/" + kVolumesFolder;
  // No folder of that name means no volumes, which is a success.
  if (!IsDirectory(base)) return true;
  std::vector<std::string> entries;
  std::string listError;
  // Subfolders only; files directly in "volumes/" are ignored.
  if (!ListSubfolders(base, &entries, &listError)) {
    *error = listError;
    return false;
  }
  for (const std::string& name : entries) {
    // The empty GUID text makes AddVolume derive one.
    if (!AddVolume(vmFolder, vmGuid, name, "", std::string(kVolumesFolder) + "/" + name,
                   "volume folder [" + base + "/" + name + "]", volumes, error)) {
      return false;
    }
  }
  return true;
}

}  // namespace vminfo
