// The local live-browse component over the VM information service.
#include "interfaces/VMLivebrowse.h"

#include <dlfcn.h>

#include <mutex>
#include <new>

#include "interfaces/IVMInfo.h"
#include "platform/app/PlatformLog.h"
#include "platform/util/ThreadAnnotations.h"
#include "records/ReaderRecords.h"

namespace VirtualServer {

void LBError::Clear() {
  errorCode = 0;
  errorMessage.clear();
}

// Missing attributes read as 0 and an empty text, so decoding cannot fail.
bool LBError::DecodeElement(pugi::xml_node const& node, std::string*) {
  errorCode = node.attribute("errorCode").as_int();
  errorMessage = node.attribute("errorMessage").as_string();
  return true;
}

// Attributes are appended, not replaced; encoding twice into one node would leave duplicates.
void LBError::EncodeElement(pugi::xml_node& node) const {
  node.append_attribute("errorCode") = errorCode;
  node.append_attribute("errorMessage") = errorMessage.c_str();
}

}  // namespace VirtualServer

namespace {

// The live-browse object of each archive file, for the whole process:
// readers on several threads may ask for one at once.
struct LivebrowseRegistry {
  std::mutex mutex;
  // Holds a reference of its own, so an object outlives its readers until ReleaseLivebrowseObject
  // removes it.
  std::map<unsigned int, boost::shared_ptr<VMLivebrowse>> objects VS_GUARDED_BY(mutex);
};

// Built on first use; the language makes that first construction happen once even when threads
// race for it.
LivebrowseRegistry& Registry() {
  static LivebrowseRegistry registry;
  return registry;
}

// Made only through GetLivebrowseObject.
class LocalLivebrowse : public VMLivebrowse {
 public:
  LocalLivebrowse(unsigned int archiveFileId, unsigned int instanceType) : VMLivebrowse(archiveFileId, instanceType) {}
};

}  // namespace

// The service and its mounts behind one live-browse object. They are built up in the order
// service, snapshot, VMs, and Teardown takes them down in reverse.
struct VMLivebrowse::Impl {
  unsigned int archiveFileId = 0;
  unsigned int instanceType = 0;
  // Kept after a failed attempt too, so the next call of Service does not load it again.
  void* library = nullptr;
  IVMInfo* service = nullptr;
  DeleteVMInfoObjectFn deleteFn = nullptr;
  // One snapshot mount serves all VMs mounted through this object.
  MountCtx snap;
  bool snapMounted = false;
  std::vector<MountCtx> vms;

  // Always returns false, so a caller can record the error, log it and leave in one statement.
  bool Fail(VirtualServer::LBError& error, int code, const std::string& text) {
    error.errorCode = code;
    error.errorMessage = text;
    platform::LogPlatform("live browse: archive file [%u]: %s", archiveFileId, text.c_str());
    return false;
  }

  int ServiceCode() { return service ? service->GetLastErrorCode() : 0; }

  // Creates the service on first need and returns at once afterwards. Every failure leaves
  // `service` null, so a later call tries again.
  bool Service(VirtualServer::LBError& error) {
    if (service) return true;
    if (!library) library = dlopen(kVMInfoLibraryFile, RTLD_LAZY);
    if (!library) {
      // dlerror clears its message when read, so it is called once and the result kept.
      const char* why = dlerror();
      return Fail(error, 0, std::string("cannot load ") + kVMInfoLibraryFile + ": " + (why ? why : "?"));
    }
    auto create = reinterpret_cast<CreateVMInfoObjectByJobIdFn>(dlsym(library, kCreateVMInfoObjectByJobIdSymbol));
    deleteFn = reinterpret_cast<DeleteVMInfoObjectFn>(dlsym(library, kDeleteVMInfoObjectSymbol));
    if (!create || !deleteFn) return Fail(error, 0, "the service library lacks its factory");
    create(static_cast<int32_t>(instanceType), 0, &service);
    if (!service) return Fail(error, 0, "the service object cannot be created");
    if (!service->Init(0)) {
      // The code must be fetched before deleteFn destroys the object that holds it.
      int code = ServiceCode();
      deleteFn(service);
      service = nullptr;
      return Fail(error, code, "the service cannot be initialised");
    }
    return true;
  }

  // VMs are unmounted before the snapshot they came from, and everything before UnInit. Without a
  // service there can be no mounts, so there is nothing to undo.
  void Teardown() {
    if (!service) return;
    for (MountCtx& vm : vms) service->UnMountVM(vm);
    if (snapMounted) service->UnMountSnap(snap);
    service->UnInit(1);
    deleteFn(service);
    service = nullptr;
  }
};

VMLivebrowse::VMLivebrowse(unsigned int archiveFileId, unsigned int instanceType) : impl_(new Impl) {
  impl_->archiveFileId = archiveFileId;
  impl_->instanceType = instanceType;
}

VMLivebrowse::~VMLivebrowse() { impl_->Teardown(); }

// Gives every caller with the same archive file id the same object. Lookup and creation share one
// lock, so two threads cannot each make one. The instance type counts only for the call that
// creates the object. An exception yields an empty pointer.
boost::shared_ptr<VMLivebrowse> VMLivebrowse::GetLivebrowseObject(unsigned int archiveFileId, unsigned int instanceType,
                                                                  bool, bool, LiveBrowseMountPurpose) {
  try {
    LivebrowseRegistry& registry = Registry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto& objects = registry.objects;
    auto it = objects.find(archiveFileId);
    if (it != objects.end()) return it->second;
    boost::shared_ptr<VMLivebrowse> made(new LocalLivebrowse(archiveFileId, instanceType));
    objects[archiveFileId] = made;
    return made;
  } catch (...) {
    platform::LogPlatform("live browse: archive file [%u]: out of memory", archiveFileId);
    return boost::shared_ptr<VMLivebrowse>();
  }
}

void VMLivebrowse::ReleaseLivebrowseObject(unsigned int archiveFileId, boost::shared_ptr<VMLivebrowse>) {
  LivebrowseRegistry& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  // Drops only the registry's reference: the mounts stay until the last holder lets go and the
  // destructor runs. A later GetLivebrowseObject makes a new object. An unknown id does nothing.
  registry.objects.erase(archiveFileId);
}

// Mounts the snapshot if needed, then the VM, then lists its guest volumes. Nothing is unmounted
// on failure here; what was mounted stays until Teardown.
bool VMLivebrowse::LiveMountVM(std::string const& vmGuid, std::vector<VMInfoStructs::SMountInfoFile>& volumes,
                               std::string& mountPath, VirtualServer::LBError& error, int, int) {
  try {
    Impl& s = *impl_;
    if (!s.Service(error)) return false;
    if (!s.snapMounted) {
      // Starts from a fresh context so that nothing of an earlier failed attempt carries over.
      s.snap = MountCtx();
      s.snap.isSnapMount = true;
      s.snap.archiveFileIds.push_back(s.archiveFileId);
      s.snap.archiveFileId = s.archiveFileId;
      if (!s.service->MountSnap(s.snap)) {
        return s.Fail(error, s.ServiceCode(), "the snapshot cannot be mounted (see VMINFO.log)");
      }
      s.snapMounted = true;
    }
    MountCtx vm;
    vm.mountKind = 1;
    vm.vmGuid = vmGuid;
    vm.isVMMount = true;
    if (!s.service->MountVM(vm)) {
      return s.Fail(error, s.ServiceCode(), "VM [" + vmGuid + "] is not in the snapshot (see VMINFO.log)");
    }
    // Recorded before the volumes are listed, so Teardown unmounts this VM even when the listing
    // fails or is empty. Each call adds a mount, also for a VM mounted before.
    s.vms.push_back(vm);
    std::vector<VMInfoStructs::SMountInfoFile> found;
    if (!s.service->GetFileMountInfo(vm, found)) {
      return s.Fail(error, s.ServiceCode(), "the guest volumes of VM [" + vmGuid + "] cannot be listed");
    }
    if (found.empty()) return s.Fail(error, 0, "VM [" + vmGuid + "] has no guest volumes");
    // Appended, so volumes the caller already holds stay in place.
    volumes.insert(volumes.end(), found.begin(), found.end());
    mountPath = vm.vmMountPath;
    return true;
  } catch (...) {
    // Any exception ends up here with code 99 rather than the service's last error.
    return impl_->Fail(error, 99, "out of memory");
  }
}
