// Copy operations of the snapshot, mount and credential records: every field
// is carried, the trailing service block of SVolSnap is not.
#include "records/MountRecords.h"

// The members are default-constructed first and then assigned by _Copy. The constructor and the
// assignment operator share that one list, and the other records here follow the same pattern.
SHostStorageAdapterInfo::SHostStorageAdapterInfo(const SHostStorageAdapterInfo& other) { _Copy(other); }

SHostStorageAdapterInfo& SHostStorageAdapterInfo::operator=(const SHostStorageAdapterInfo& other) {
  _Copy(other);
  return *this;
}

// A field added to the record must be added here too; left out, it would be lost from copies
// without any compile error.
void SHostStorageAdapterInfo::_Copy(const SHostStorageAdapterInfo& other) {
  // Assigning a record to itself has nothing to carry over, so the field assignments are skipped.
  if (this == &other) return;
  sField01 = other.sField01;
  sField02 = other.sField02;
  sField03 = other.sField03;
  sField04 = other.sField04;
  sField05 = other.sField05;
  sField06 = other.sField06;
  sField07 = other.sField07;
}

SSCSILunInfo::SSCSILunInfo(const SSCSILunInfo& other) { _Copy(other); }

SSCSILunInfo& SSCSILunInfo::operator=(const SSCSILunInfo& other) {
  _Copy(other);
  return *this;
}

void SSCSILunInfo::_Copy(const SSCSILunInfo& other) {
  if (this == &other) return;
  sField01 = other.sField01;
  sField02 = other.sField02;
  sField03 = other.sField03;
  sField04 = other.sField04;
  sField05 = other.sField05;
  sField06 = other.sField06;
  // Goes through the adapter record's own assignment, so a field missing from that record's list
  // would be missing from copied LUN records as well.
  stAdapter = other.stAdapter;
}

SDatastoreInfo::SDatastoreInfo(const SDatastoreInfo& other) { _Copy(other); }

SDatastoreInfo& SDatastoreInfo::operator=(const SDatastoreInfo& other) {
  _Copy(other);
  return *this;
}

// Copies the datastore's plain fields together with its lists. The lists replace those of the
// target rather than adding to them, so entries it held before are gone.
void SDatastoreInfo::_Copy(const SDatastoreInfo& other) {
  if (this == &other) return;
  bField01 = other.bField01;
  sField02 = other.sField02;
  sField03 = other.sField03;
  sField04 = other.sField04;
  sField05 = other.sField05;
  sField06 = other.sField06;
  sField07 = other.sField07;
  sField08 = other.sField08;
  nField09 = other.nField09;
  nField10 = other.nField10;
  nField11 = other.nField11;
  vVMs = other.vVMs;
  vLuns = other.vLuns;
  vField14 = other.vField14;
  nField15 = other.nField15;
  bField16 = other.bField16;
  sField17 = other.sField17;
  bField18 = other.bField18;
  bField19 = other.bField19;
  sField20 = other.sField20;
  sField21 = other.sField21;
  sField22 = other.sField22;
}

SVMBasicInfo::SVMBasicInfo(const SVMBasicInfo& other) { _Copy(other); }

SVMBasicInfo& SVMBasicInfo::operator=(const SVMBasicInfo& other) {
  _Copy(other);
  return *this;
}

void SVMBasicInfo::_Copy(const SVMBasicInfo& other) {
  if (this == &other) return;
  sField01 = other.sField01;
  sField02 = other.sField02;
  sField03 = other.sField03;
  sField04 = other.sField04;
  sField05 = other.sField05;
  sField06 = other.sField06;
  sField07 = other.sField07;
  // The disk list is assigned as a whole; how each disk is copied is decided by the disk type, not
  // here.
  vDisks = other.vDisks;
  vField09 = other.vField09;
  sField10 = other.sField10;
  nField11 = other.nField11;
  nField12 = other.nField12;
  bField13 = other.bField13;
  bField14 = other.bField14;
  sField15 = other.sField15;
  sField16 = other.sField16;
  sField17 = other.sField17;
  sField18 = other.sField18;
  nField19 = other.nField19;
  sField20 = other.sField20;
  sField21 = other.sField21;
  nField22 = other.nField22;
}

SVolSnap::SVolSnap(const SVolSnap& other) { _Copy(other); }

SVolSnap& SVolSnap::operator=(const SVolSnap& other) {
  _Copy(other);
  return *this;
}

// Leaving out the service block means an assigned-to snapshot keeps its own block while the other
// fields change, and a newly constructed copy starts with the block's default state. Code that
// needs the block's contents must not expect them from a copy.
void SVolSnap::_Copy(const SVolSnap& other) {
  if (this == &other) return;
  sField01 = other.sField01;
  sField02 = other.sField02;
  sField03 = other.sField03;
  nArchiveFileId = other.nArchiveFileId;
  vBasicInfos = other.vBasicInfos;
  vVMInfos = other.vVMInfos;
  // Carries the complete datastore with its nested lists, so copying a snapshot costs as much as
  // those lists are long.
  stDatastore = other.stDatastore;
}

SHostCredentials::SHostCredentials(const SHostCredentials& other) { _Copy(other); }

SHostCredentials& SHostCredentials::operator=(const SHostCredentials& other) {
  _Copy(other);
  return *this;
}

// The password is carried like the other fields, so every copy of this record holds it as well and
// has to be kept out of logs.
void SHostCredentials::_Copy(const SHostCredentials& other) {
  if (this == &other) return;
  sHostName = other.sHostName;
  sServerName = other.sServerName;
  sUserName = other.sUserName;
  sPassword = other.sPassword;
  nField05 = other.nField05;
}

SFailure::SFailure(const SFailure& other) { _Copy(other); }

SFailure& SFailure::operator=(const SFailure& other) {
  _Copy(other);
  return *this;
}

// bField05 travels with the four texts, so a copied failure keeps its flag instead of falling back
// to the default.
void SFailure::_Copy(const SFailure& other) {
  if (this == &other) return;
  sField01 = other.sField01;
  sField02 = other.sField02;
  sField03 = other.sField03;
  sField04 = other.sField04;
  bField05 = other.bField05;
}
