// Application manager: the application (subclient) identity of the job, its
// instance and backup-set settings, indexing version, credentials and
// password decryption.
//
// The local platform answers every query from section "Application" of the
// settings file (docs/settings-application.md). Lookups are made when asked,
// so a manager always reflects the settings currently loaded. Nothing here
// throws; a missing entry reads as empty text, 0 or false, and the query
// operations return a nonzero code.
//
// Passwords: the settings hold only stored (encrypted) passwords. The plain
// form exists only in the strings a caller passes in; no operation logs or
// writes it anywhere.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "records/MountRecords.h"

// One configured credential entry of an instance.
struct vsAppMgrServerCredentials {
  std::string sServerName;   // empty: the end of the entries
  std::string sDescription;  // free text of the entry; not read by the readers
  std::string sUserName;
  std::string sPassword;           // plain form (decrypted); memory only
  std::string sEncryptedPassword;  // stored form, as the settings hold it
};

class vsAppMgr {
 public:
  vsAppMgr();
  ~vsAppMgr();
  vsAppMgr(const vsAppMgr&) = delete;
  vsAppMgr& operator=(const vsAppMgr&) = delete;

  // --- identity -------------------------------------------------------------
  // Selects the application; rewinds the credential entries.
  void setAppId(unsigned long long realmId, unsigned long long appId);
  void setRealmId(unsigned long long realmId);
  unsigned long long getRealmId() const;
  unsigned long long getAppId() const;
  // The subclient is the application: same id as getAppId.
  unsigned long long getSubclientId() const;

  // --- settings -------------------------------------------------------------
  // Loads the selected application's settings: 0, or a code that
  // isRetCodeError classifies as an error (the entry's "settingsCode", or
  // kUnknownEntry when there is no entry). Rewinds the credential entries.
  int querySettings();
  static bool isRetCodeError(int code) { return code != 0; }
  // Settings of a backup set: 0, its "settingsCode", or kUnknownEntry.
  int querySettingsForBackupSet(unsigned long long clientId, unsigned long long backupSetId, bool refresh);
  // Makes `instanceId` the instance whose credentials and host name this
  // manager reports. 0, or kUnknownEntry when no such instance exists.
  int querySettingsForInstance(long long instanceId);

  // True when the indexing version of application `appId` is known (its
  // entry has "indexingVersion" 1 or 2). The other values are not used.
  bool QueryUseIndexingVersion(int kind, unsigned long long appId, unsigned long long archiveFileId, int flags,
                               int options);
  // The selected application's "indexingVersion" is 2.
  bool isUseIndexingV2Enabled();

  unsigned long long getClientId();
  unsigned long long getBackupSetId();
  // Sets `parentAppId` to the parent application (the instance-level
  // application) of VM application `vmAppId`; false when it has none.
  bool GetParentAppIdForVM(int& vmAppId, int& parentAppId);
  // Host name of the instance the application belongs to.
  std::string getHostName();
  // ESX host configured on the subclient for mounting snapshots.
  std::string getSnapMountESXServer();
  bool IsProxyServerDetailsSet();
  // The failover ESX hosts' query; 6 means failure.
  int querySnapFailoverESXHostsProperties(bool refresh);
  int getInstanceType();
  std::string getSubclientGUID();

  // --- credentials ------------------------------------------------------------
  // Fills `entry` with the next credential entry of the instance (an entry
  // with an empty server name after the last one; the call after that starts
  // from the first again) and `hosts` with every entry as SHostCredentials
  // (host and server = the server name, plain password).
  void getCredentials(vsAppMgrServerCredentials& entry, std::vector<SHostCredentials>& hosts);
  // The next getCredentials starts from the first entry.
  void rewindCredentials();
  // The first entry whose server equals `server` ignoring case. False (and
  // the three outputs emptied) when there is none.
  bool getCredentialsForServer(std::string const& server, std::string& user, std::string& plainPassword,
                               std::string& storedPassword);
  // Decrypts a stored password. 0 on success; otherwise `plain` is emptied,
  // the reason goes to the platform log and a nonzero code is returned.
  int decryptPassword(std::string const& stored, std::string& plain);

  // Code of a query whose entry does not exist in the settings.
  static constexpr int kUnknownEntry = 2;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
