// The instance-type and snapshot-engine numbers the readers act on, with the
// groupings the readers test. Private to readers/: the numbers come from the
// host (setVSInstanceType, SetSnapEngineID) and are fixed by it, so each one
// is written here once and every rule reads these names.
#pragma once

#include "records/ReaderTypes.h"

namespace instancetypes {

// --- instance types ------------------------------------------------------------
inline constexpr int kInstanceEsxHost = 100;
inline constexpr int kInstanceVirtualCenter = 101;
// The instance type whose job results live in a per-job folder.
inline constexpr int kInstancePerJobFolder = 102;
inline constexpr int kInstanceVirtualCenter301 = 301;
inline constexpr int kInstanceVirtualCenter601 = 601;
inline constexpr int kInstanceCloud402 = 402;
inline constexpr int kInstanceCloud403 = 403;
// The instance type whose service login is the first configured credential.
inline constexpr int kInstanceCredentialLogin = 1501;

inline int TypeNumber(VirtualServerInstanceType type) { return static_cast<int>(type); }

// ESX host or virtual center: the types with block-level browse, snapshot
// flag B and product type 1.
inline bool IsEsxOrVirtualCenter(int type) { return type == kInstanceEsxHost || type == kInstanceVirtualCenter; }
// The cloud instances, whose server comes from the first credential entry.
inline bool IsCloudInstance(int type) { return type == kInstanceCloud402 || type == kInstanceCloud403; }
// The types whose default restore options are the first credential entry.
inline bool IsVirtualCenterInstance(int type) {
  return type == kInstanceVirtualCenter || type == kInstanceVirtualCenter301 || type == kInstanceVirtualCenter601 ||
         IsCloudInstance(type);
}
// The types that connect the service with the restore options' login.
inline bool ConnectsWithRestoreLogin(int type) { return type == kInstanceEsxHost || IsVirtualCenterInstance(type); }
// The types whose restore takes its password from a named instance.
inline bool TakesInstanceFromJobOptions(int type) {
  return type == kInstanceVirtualCenter301 || type == kInstanceVirtualCenter601;
}

// --- snapshot engines --------------------------------------------------------
inline constexpr unsigned int kEngineVVOL58 = 58;
inline constexpr unsigned int kEngineVVOL59 = 59;
inline constexpr unsigned int kEngineVMCentric66 = 66;
inline constexpr unsigned int kEngineVMCentric77 = 77;
inline constexpr unsigned int kEngineVMCentric82 = 82;

// VVOL engines are the VM-image engines: one rule for both names.
inline bool IsVVOLEngineId(unsigned int engine) { return engine == kEngineVVOL58 || engine == kEngineVVOL59; }
inline bool IsVMCentricEngineId(unsigned int engine) {
  return engine == kEngineVMCentric66 || engine == kEngineVMCentric77 || engine == kEngineVMCentric82;
}

}  // namespace instancetypes
