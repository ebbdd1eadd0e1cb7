// The codes GetLastErrorCode reports. The readers turn the ones they know
// into job events (see docs/vminfo-service.md for when each is used).
#pragma once

namespace vminfo {

enum ErrorCode : int {
  kVMNotFound = 1,         // no mounted snapshot holds the VM, or it is not mounted
  kErrorConnecting = 19,   // the declared servers refuse the login
  kConfigUnreadable = 21,  // the VM's .vmx vanished or cannot be read any more
  kDiskOpen = 23,          // a disk name is refused, or its image cannot be opened
  kSnapMetadata = 28,      // no (valid) catalogue entry for an archive file
  kVolSnapInfo = 29,       // the archive file asked about is not mounted
  kSnapVolumeMount = 30,   // the snapshot directory is missing or unreadable
  kVMList = 31,            // the snapshot directory cannot be listed to the end
  kInternal = 99,          // an unexpected exception inside the service
};

}  // namespace vminfo
