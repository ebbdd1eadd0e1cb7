// The road of the restore options, one operation per step. Every line starts
// with the name of the reader operation that runs the road.
#include "readers/RestoreOptions.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "interfaces/EvTask.h"
#include "interfaces/SchedularInterfaceNet.h"
#include "interfaces/vsJobMgr.h"
#include "readers/InstanceTypes.h"

namespace restoreoptions {
namespace {

const char kName[] = "DataReaderVSBase::getInPlaceRestoreOptions";

// Task option numbers. The first four are read as text through ReadOption; the failback flag is
// read as a boolean through EvTask.
const int kOptServerName = 77;
const int kOptRestoreHostOrCluster = 82;
const int kOptUserId = 75;
const int kOptUserPassword = 76;
const int kFlagFailbackReplication = 120015;
const int kTaskBufferSize = 1024;
// querySnapFailoverESXHostsProperties's failure code.
const int kSnapFailoverFailed = 6;

// Each of these formats takes exactly one %s, since ReadOption passes kName and nothing else.
const char kServerNameUnreadable[] = "%sFailed to check the server name for this type of restore. Failing the restore";
const char kHostOrClusterUnreadable[] =
    "%sFailed to check the optRstHostHostOrCluster name for this type of restore. Failing the restore";
const char kUserIdUnreadable[] = "%sFailed to check the user id for this type of restore. Failing the restore";
const char kPasswordUnreadable[] = "%sFailed to check the user password for this type of restore. Failing the restore";

// Compares without regard to case, so "ESX1" equals "esx1", but a short name and its fully
// qualified form are different hosts. Two empty names are equal.
bool SameHost(std::string const& a, std::string const& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// The instance's credential entries, walked from the first.
class CredentialEntries {
 public:
  // Rewinding here lets a new walk start at the first entry even if an earlier one stopped midway.
  // The object keeps no position of its own, so two walks over one manager must not overlap.
  explicit CredentialEntries(vsAppMgr& app) : app_(app) { app_.rewindCredentials(); }
  // The next entry into `entry`; false past the last.
  bool Next(vsAppMgrServerCredentials& entry) {
    app_.getCredentials(entry, hosts_);
    // An empty server name is the end marker, so nothing after such an entry is reached.
    return !entry.sServerName.empty();
  }

 private:
  vsAppMgr& app_;
  std::vector<SHostCredentials> hosts_;
};

}  // namespace

// The settings come first because the later steps read host names and credentials from the manager
// they fill. The server name then picks the road: an empty option 77 leads to the instance's
// credential entries, any other text to ServerGiven. `options` is changed in place, so a false
// return can leave it partly updated.
bool RestoreOptionsResolver::Resolve(RestoreOptions& options) {
  if (!LoadApplicationSettings()) return false;
  indexingV2_ = app_.isUseIndexingV2Enabled();

  // A read that fails (an over-long name among others) must not pass for
  // "no server name": that would take the default road and another server's
  // credentials.
  if (!ReadOption(kOptServerName, kServerNameUnreadable, options.vcName)) return false;

  // Read before the branch, since ServerGiven and CrossVcRestore both test it. An unreadable flag
  // counts as false and does not stop the road.
  failback_ = ReadFailbackFlag();
  if (options.vcName.empty()) return DefaultSettings(options);
  return ServerGiven(options);
}

bool RestoreOptionsResolver::LoadApplicationSettings() {
  int code = app_.querySettings();
  if (!vsAppMgr::isRetCodeError(code)) return true;

  if (!app_.QueryUseIndexingVersion(0, in_.appId, in_.firstArchiveFileId, 0, 0)) {
    KYlog(in_.logDef, -1, "%s Failed to query indexing version.", kName);
    return false;
  }
  // Without indexing version 2, `code` still holds the error from querySettings, and the check
  // below fails the road.
  if (app_.isUseIndexingV2Enabled()) {
    KYlog(in_.logDef, -1, "%s IndexingV2 enabled. Using parent instance.", kName);
    // The backup set's result replaces the first error, so it alone decides whether the road goes
    // on.
    code = app_.querySettingsForBackupSet(app_.getClientId(), app_.getBackupSetId(), false);
    ParentInstance();
  }
  if (vsAppMgr::isRetCodeError(code)) {
    KYlog(in_.logDef, -1, "%s App Mgr initialization phase failed", kName);
    return false;
  }
  return true;
}

vsAppMgr& RestoreOptionsResolver::ParentInstance() {
  if (!parentLoaded_) {
    // Set before the load, so the parent is queried at most once. LoadParentInstance reports no
    // status; after a failed load, callers get the manager as it was left.
    parentLoaded_ = true;
    LoadParentInstance();
  }
  return parent_;
}

void RestoreOptionsResolver::LoadParentInstance() {
  int vmAppId = static_cast<int>(app_.getAppId());
  int parentAppId = 0;
  if (!app_.GetParentAppIdForVM(vmAppId, parentAppId)) {
    KYlog(in_.logDef, -1, "%s: Failed to fetch parentAppId for vmAppId:[%d]", kName, vmAppId);
  }
  KYlog(in_.logDef, 1, "%s: Fetched parentAppId [%d] for vmAppId:[%d]", kName, parentAppId, vmAppId);
  parent_.setAppId(in_.realmId, static_cast<unsigned long long>(static_cast<long long>(parentAppId)));
  parent_.querySettings();
}

bool RestoreOptionsResolver::ReadOption(int option, char const* failureLine, std::string& text) {
  char buffer[kTaskBufferSize];
  std::memset(buffer, 0, sizeof(buffer));
  // Nonzero means success here, the reverse of getOptionBool and decryptPassword below.
  const bool read = SchedularInterfaceNet::GetTaskOptionString(in_.jobId, option, buffer, kTaskBufferSize) != 0;
  // An option that is readable but empty succeeds and clears `text`. Callers rely on this to tell
  // "not set", which selects a fallback, from "unreadable", which fails the restore.
  if (read) text = buffer;
  std::memset(buffer, 0, sizeof(buffer));  // option 76 is a password
  if (!read) KYlog(in_.logDef, -1, failureLine, kName);
  return read;
}

bool RestoreOptionsResolver::ReadFailbackFlag() {
  bool failback = false;
  EvTask task(in_.jobId, 0, nullptr, false);
  // On failure the job is treated as an ordinary restore, which lets the later steps replace the
  // given server with the source host.
  if (task.getOptionBool(kFlagFailbackReplication, failback) != 0) {
    KYlog(in_.logDef, -1, "%s Failed to check if this is a failback replication job", kName);
    return false;
  }
  return failback;
}

// No server name: the instance's credential entries.
bool RestoreOptionsResolver::DefaultSettings(RestoreOptions& options) {
  // The query runs only for a snapshot restore with proxy details set, and only its failure code
  // stops the road; other results go on.
  if (in_.snapRestore && app_.IsProxyServerDetailsSet() &&
      app_.querySnapFailoverESXHostsProperties(false) == kSnapFailoverFailed) {
    KYlog(in_.logDef, -1, "%s Failed to get Snap Info Details", kName);
    return false;
  }
  KYlog(in_.logDef, -1, "%s Default settings taken", kName);
  vsAppMgrServerCredentials entry;
  // A virtual center type takes the first entry whatever its name. An ESX host instance (100)
  // looks for its own host: with entries "esxA" and "esxB" and option 82 set to "ESXB", the first
  // is passed over and the second taken.
  for (CredentialEntries entries(app_); entries.Next(entry);) {
    if (!ReadOption(kOptRestoreHostOrCluster, kHostOrClusterUnreadable, options.esxName)) return false;
    if (options.esxName.empty()) {
      options.esxName = SubclientSnapMountHost();
    } else {
      KYlog(in_.logDef, 1, "%s:esx name:[%s]", kName, options.esxName.c_str());
    }

    const bool virtualCenter = instancetypes::IsVirtualCenterInstance(in_.instanceType);
    if (virtualCenter) KYlog(in_.logDef, -1, "%sVirtual Center Instance", kName);
    if (virtualCenter ||
        (in_.instanceType == instancetypes::kInstanceEsxHost && SameHost(entry.sServerName, options.esxName))) {
      options.vcName = entry.sServerName;
      // The whole login is replaced, so no part of the caller's earlier login is mixed with this
      // entry's.
      options.login = Login{entry.sUserName, entry.sPassword, entry.sEncryptedPassword};
      if (virtualCenter) {
        KYlog(in_.logDef, -1, "%s server:[%s]Username:[%s]", kName, options.vcName.c_str(),
              options.login.userName.c_str());
      }
      return true;
    }
  }
  // Running out of entries is not a failure: the server name stays empty and the login stays as
  // the caller gave it.
  return true;
}

bool RestoreOptionsResolver::ServerGiven(RestoreOptions& options) {
  const std::string sourceHost = app_.getHostName();
  // All three conditions are needed. With server "vcB", source host "vcA" and engine 58, an
  // ordinary restore goes to the source host, while a failback keeps "vcB" and continues below.
  if (!SameHost(options.vcName, sourceHost) && instancetypes::IsVVOLEngineId(in_.snapEngineId) && !failback_) {
    // Replaces every field, which also clears any ESX name the caller held.
    options = SourceHostOptions();
    return true;
  }

  if (!ReadOption(kOptServerName, kServerNameUnreadable, options.vcName)) return false;
  KYlog(in_.logDef, 1, "%s:vc name:[%s]", kName, options.vcName.c_str());

  if (!ReadOption(kOptRestoreHostOrCluster, kHostOrClusterUnreadable, options.esxName)) return false;
  if (!options.esxName.empty()) {
    KYlog(in_.logDef, 1, "%s:esx name:[%s]", kName, options.esxName.c_str());
  } else if (CrossVcRestore(options, sourceHost)) {
    return true;
  }
  // Reached with an ESX name from option 82, or after CrossVcRestore returned false; in that case
  // it may still have filled in the ESX name, which is kept.
  return TaskLogin(options.vcName, options.login);
}

// The server differs from the source host and the engine takes VM images:
// the source host (the parent instance's with indexing version 2), no ESX.
RestoreOptions RestoreOptionsResolver::SourceHostOptions() {
  // With indexing version 2, both the host name and the login come from the parent, so the two
  // belong to the same manager.
  vsAppMgr& manager = indexingV2_ ? ParentInstance() : app_;
  RestoreOptions options;
  options.vcName = manager.getHostName();
  KYlog(in_.logDef, 1, "%s: ESX server for mounting snap:[%s]", kName, options.esxName.c_str());
  options.login = LoginFor(manager, options.vcName);
  KYlog(in_.logDef, 1, "%s:User Login :[%s]", kName, options.login.userName.c_str());
  return options;
}

bool RestoreOptionsResolver::CrossVcRestore(RestoreOptions& options, std::string const& sourceHost) {
  // Written before the decision, so a false return still hands this ESX name to the caller.
  options.esxName = SubclientSnapMountHost();
  std::string source;
  if (!options.esxName.empty()) {
    // With version 2, a host found on the subclient ends the search here, even when the two
    // servers differ.
    if (indexingV2_ || SameHost(options.vcName, sourceHost)) return false;
    source = sourceHost;
    KYlog(in_.logDef, 1, "%s This is a cross-vc V1 snap restore - Source [%s] Dest [%s]", kName, source.c_str(),
          options.vcName.c_str());
  } else {
    // Version 1 has no parent to ask, so the ESX name stays empty and the task's login is used.
    if (!indexingV2_) return false;
    vsAppMgr& parent = ParentInstance();
    options.esxName = parent.getSnapMountESXServer();
    KYlog(in_.logDef, 1, "%s: ESX name for mounting snap :[%s]", kName, options.esxName.c_str());
    source = parent.getHostName();
    if (SameHost(options.vcName, source)) return false;
    KYlog(in_.logDef, 1, "%s This is a cross-vc V2 snap restore - Source [%s] Dest [%s]", kName, source.c_str(),
          options.vcName.c_str());
  }
  // An ordinary restore from "vcA" to "vcB" connects to "vcA", and a failback stays with "vcB".
  // The login lookup must follow this line, as it needs the final server name.
  if (!failback_) options.vcName = source;
  options.login = LoginFor(app_, options.vcName);
  KYlog(in_.logDef, 1, "%s:user name:[%s]", kName, options.login.userName.c_str());
  return true;
}

bool RestoreOptionsResolver::TaskLogin(std::string const& vcName, Login& login) {
  if (!ReadOption(kOptUserId, kUserIdUnreadable, login.userName)) return false;
  KYlog(in_.logDef, 1, "%s:user name:[%s]", kName, login.userName.c_str());

  // Read into a local, so an empty option leaves the password fields of `login` untouched for
  // InstanceLogin.
  std::string password;
  if (!ReadOption(kOptUserPassword, kPasswordUnreadable, password)) return false;
  KYlog(in_.logDef, 1, "%s:Pwd len:[%d]", kName, static_cast<int>(password.size()));
  if (password.empty()) return InstanceLogin(vcName, login);

  // The task holds the password in its stored form; the plain form exists only once decryption
  // succeeds.
  login.storedPassword = password;
  if (app_.decryptPassword(password, login.plainPassword) != 0) {
    KYlog(in_.logDef, -1, "%sFailed to get the decrypted password", kName);
    return false;
  }
  return true;
}

// No task password: the matching credential entry of the instance, which
// the job options may name.
bool RestoreOptionsResolver::InstanceLogin(std::string const& vcName, Login& login) {
  vsJobMgr jobMgr;
  char jobIdText[32];
  // The largest 64-bit number has 20 digits, so 32 characters hold it with its terminator.
  std::snprintf(jobIdText, sizeof(jobIdText), "%llu", static_cast<unsigned long long>(in_.jobId));
  jobMgr.setJobId(jobIdText);
  KYlog(in_.logDef, -1, "%s: Receiving Job Options", kName);
  if (!jobMgr.LoadJobOptions()) {
    KYlog(in_.logDef, -1, "%s: Failed to recieve the Job Options", kName);
    return false;
  }
  const vsRestoreOptions& restoreOptions = jobMgr.getRestoreOptions();
  // Type 101 names an instance only when the restore flag is 1, types 301 and 601 always do, and
  // other types search the settings already loaded.
  if ((in_.instanceType == instancetypes::kInstanceVirtualCenter && restoreOptions.restoreFlag == 1) ||
      instancetypes::TakesInstanceFromJobOptions(in_.instanceType)) {
    long long instanceId = static_cast<long long>(restoreOptions.virtualServer.instanceId);
    if (instanceId == 0) {
      KYlog(in_.logDef, -1, "%s: Failed to get Instance Id from the task xml", kName);
      return false;
    }
    KYlog(in_.logDef, -1, "%s: Instance Id got from the task xml : %d ", kName, static_cast<int>(instanceId));
    // Must come before the walk below, which is meant to see the named instance's credentials. The
    // manager belongs to the caller, so what is loaded here outlasts this resolver.
    if (app_.querySettingsForInstance(instanceId) != 0) {
      KYlog(in_.logDef, -1, "%s: Failed to credentials for Instance Id - %d.", kName, static_cast<int>(instanceId));
      return false;
    }
  }

  KYlog(in_.logDef, -1, "%s: Getting the pwd from instance level", kName);
  vsAppMgrServerCredentials entry;
  for (CredentialEntries entries(app_); entries.Next(entry);) {
    if (!SameHost(entry.sServerName, vcName)) continue;
    login.plainPassword = entry.sPassword;
    login.storedPassword = entry.sEncryptedPassword;
    // A user name from option 75 wins over the entry's, while the password is always the entry's.
    if (login.userName.empty()) login.userName = entry.sUserName;
    return true;
  }
  // Finding no matching server is not a failure; `login` keeps what it held on entry.
  return true;
}

std::string RestoreOptionsResolver::SubclientSnapMountHost() {
  std::string host = app_.getSnapMountESXServer();
  KYlog(in_.logDef, 1, "%s Snap mount proxy ESX server from Subclient [%s]", kName, host.c_str());
  return host;
}

Login RestoreOptionsResolver::LoginFor(vsAppMgr& manager, std::string const& server) {
  // Starts empty, so nothing from an earlier step's login can survive into the result.
  Login login;
  manager.getCredentialsForServer(server, login.userName, login.plainPassword, login.storedPassword);
  return login;
}

}  // namespace restoreoptions
