/*
 * Builds the on-disk and in-memory inputs for the VM information tests and gives them access to
 * the library under test. The library is loaded once, and each service object is created and
 * destroyed through the function pointers found in it. The text builders return .vmx and settings
 * text, the file builders put snapshot folders on disk, and StandardMachine joins both by writing
 * the snapshot and then pointing archive file 3 at it. The context builders fill in just the
 * fields a mount request needs.
 */
#include "ServiceFixture.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace vmtest {

const Library& Library::Get() {
  // The static local runs the lambda on the first call and keeps its result, even a failed one, so
  // a failed load is reported once and not retried. The handle is never closed, which keeps both
  // function pointers valid until the process ends.
  static const Library library = [] {
    Library lib;
    std::string path = std::string(VS_BUILD_LIB_DIR) + "/libVMInfo.so";
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      ADD_FAILURE() << "dlopen " << path << ": " << dlerror();
      return lib;
    }
    // A symbol that is not found leaves its pointer null, which is why Service tests each pointer
    // before calling it.
    lib.create = reinterpret_cast<CreateVMInfoObjectByJobIdFn>(dlsym(handle, kCreateVMInfoObjectByJobIdSymbol));
    lib.destroy = reinterpret_cast<DeleteVMInfoObjectFn>(dlsym(handle, kDeleteVMInfoObjectSymbol));
    return lib;
  }();
  return library;
}

Service::Service(int32_t instanceType, long long jobId) {
  const Library& lib = Library::Get();
  // Without a create function object_ stays null, so tests check get() before using the arrow
  // operator.
  if (lib.create) lib.create(instanceType, jobId, &object_);
}

Service::~Service() {
  if (object_ && Library::Get().destroy) Library::Get().destroy(object_);
}

std::string Vmx(const std::vector<std::pair<std::string, std::string>>& entries) {
  // Pairs are written in the order given and values are not escaped. {"displayName", "alpha"}
  // becomes the line displayName = "alpha".
  std::string text = ".encoding = \"UTF-8\"\n# written by the test\n";
  for (const auto& entry : entries) text += entry.first + " = \"" + entry.second + "\"\n";
  return text;
}

void MakeRaw(const std::string& path, uint64_t size) {
  // truncate needs an existing file, so an empty one is written first and then extended without
  // writing data.
  testsupport::WriteFile(path, "");
  // A fatal assertion leaves only this helper; the calling test runs on with the failure recorded.
  ASSERT_EQ(0, truncate(path.c_str(), static_cast<off_t>(size))) << path;
}

void MakeFlatVmdk(const std::string& path, const std::string& extent, uint64_t sectors, bool createExtent) {
  // The extent line counts 512-byte sectors, so 2048 sectors describe a file of 1 MiB.
  testsupport::WriteFile(path,
                         "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n"
                         "createType=\"monolithicFlat\"\n\n# Extent description\nRW " +
                             std::to_string(sectors) + " FLAT \"" + extent + "\" 0\n");
  if (createExtent) {
    // The extent lands beside its descriptor, so path must contain a slash:
    // ".../vm-alpha/alpha.vmdk" gives ".../vm-alpha/alpha-flat.vmdk".
    std::string folder = path.substr(0, path.find_last_of('/'));
    MakeRaw(folder + "/" + extent, sectors * 512);
  }
}

std::string SnapshotsSection(const std::vector<CatalogueEntry>& entries) {
  std::string xml = "<section name=\"Snapshots\">\n";
  for (const CatalogueEntry& e : entries) {
    // Ids are strings and go in unchecked and unescaped, so a test can write a malformed value
    // such as jobId "x1".
    xml += "  <snapshot archiveFileId=\"" + e.archiveFileId + "\" jobId=\"" + e.jobId + "\" dir=\"" + e.dir + "\"/>\n";
  }
  return xml + "</section>\n";
}

std::string VMInfoSection(const std::string& failOperation, const std::string& extra) {
  std::string xml = "<section name=\"VMInfo\">\n";
  if (!failOperation.empty()) xml += "  <value name=\"sFailOperation\">" + failOperation + "</value>\n";
  return xml + extra + "</section>\n";
}

void WriteStandardSnapshot(const std::string& dir) {
  using testsupport::WriteFile;
  std::string alpha = dir + "/vm-alpha";
  // Two of these devices count as active disks, scsi0:0 and sata0:0. gone.vmdk is never created,
  // and the ISO exists but belongs to a CD-ROM.
  WriteFile(alpha + "/alpha.vmx", Vmx({{"displayName", "alpha"},
                                       {"uuid.bios", kAlphaBios},
                                       {"scsi0.present", "TRUE"},
                                       {"scsi0:0.present", "TRUE"},
                                       {"scsi0:0.fileName", "alpha.vmdk"},
                                       {"scsi0:1.present", "FALSE"},
                                       {"scsi0:1.fileName", "gone.vmdk"},
                                       {"sata0:0.present", "TRUE"},
                                       {"sata0:0.fileName", "data.raw"},
                                       {"ide1:0.present", "TRUE"},
                                       {"ide1:0.deviceType", "cdrom-image"},
                                       {"ide1:0.fileName", "tools.iso"}}));
  MakeFlatVmdk(alpha + "/alpha.vmdk", "alpha-flat.vmdk", 2048, true);
  MakeRaw(alpha + "/data.raw", 3u << 20);
  WriteFile(alpha + "/tools.iso", "iso");
  WriteFile(alpha + "/alpha.nvram", std::string(8684, 'n'));
  WriteFile(alpha + "/alpha.vmsd", "");
  WriteFile(alpha + "/alpha.vmxf", "<Foundry/>\n");
  WriteFile(alpha + "/vmware.log", "log\n");
  WriteFile(alpha + "/vmware-1.log", "older log\n");

  std::string beta = dir + "/vm-beta";
  // Neither disk has a "present" key, yet the disk count test expects both to be counted.
  WriteFile(beta + "/beta.vmx", Vmx({{"displayName", "beta"},
                                     {"uuid.bios", kBetaBiosGuid},
                                     {"vc.uuid", kBetaVc},
                                     {"nvme0:0.fileName", "beta.raw"},
                                     {"ide0:0.fileName", "boot.raw"}}));
  MakeRaw(beta + "/beta.raw", 1u << 20);
  MakeRaw(beta + "/boot.raw", 64u << 10);
  WriteFile(beta + "/beta.nvram", "nv");
}

StandardMachine::StandardMachine(const std::string& extraSections) {
  WriteStandardSnapshot(snapshotDir());
  Reload(extraSections);
}

void StandardMachine::Reload(const std::string& extraSections) {
  // The settings hold just the catalogue and this call's extraSections, so sections given to the
  // constructor must be passed again to keep them.
  machine_.Reload(SnapshotsSection({{"3", "5123", snapshotDir()}}) + extraSections);
}

bool HasShape(const std::string& text, const std::string& shape) {
  // Equal lengths are required first, which also keeps shape[i] in range below.
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    // With shape "##-#", "a1-f" matches, while "A1-f" fails because upper-case digits are not
    // accepted.
    if (shape[i] == '#' ? !hex : c != shape[i]) return false;
  }
  return true;
}

MountCtx SnapCtx(const std::vector<uint64_t>& ids) {
  MountCtx ctx;
  ctx.isSnapMount = true;
  ctx.archiveFileIds = ids;
  return ctx;
}

MountCtx VMCtx(const std::string& guid, int32_t kind) {
  MountCtx ctx;
  ctx.isVMMount = true;
  ctx.vmGuid = guid;
  ctx.mountKind = kind;
  return ctx;
}

}  // namespace vmtest
