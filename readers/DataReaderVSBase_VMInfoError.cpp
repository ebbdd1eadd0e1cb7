// Service failures become a debug line and, for the codes known here, a
// pending cause with an event on the job.
#include <cstdint>
#include <string>

#include "interfaces/CZuString.h"
#include "interfaces/EvEvent.h"
#include "interfaces/KYPlatformInfo.h"
#include "interfaces/KYRstJobClient.h"
#include "readers/DataReaderVSBase.h"

namespace {

// What the debug line is given after its format.
enum DebugArgs { kNoDebugArgs, kDebugVMName, kDebugVMNameAndHost };
// What the event carries as its argument.
enum EventArg { kNoEventArg, kEventVMName, kEventTemplateA, kEventTemplateB, kEventTemplateC };

// One row says how a service code is reported. The number of %s in debugFormat must match
// debugArgs: one for kDebugVMName, two for kDebugVMNameAndHost. The format goes straight to the
// debug call, so a mismatch would read arguments that were not passed.
struct ErrorRow {
  unsigned int code;
  char const* debugFormat;
  DebugArgs debugArgs;
  EventArg eventArg;
  unsigned int eventCode;
};

// The first row with the code wins, so keep the codes unique. Codes in the gaps, such as 6 or 20,
// are reported as unknown. Event codes may repeat: 23 and 170 share one, and 169, 213 and 214
// share another but differ in the text they send.
const ErrorRow kErrorRows[] = {
    {1, "VM [%s] was not found.", kDebugVMName, kEventVMName, 0x5B000004},
    {2, "VM [%s] is Non Windows machine.  Volume/File Mount is not supported.", kDebugVMName, kEventVMName, 0x5B000006},
    {3, "Don't have Enough space for Job Completion.", kNoDebugArgs, kEventVMName, 0x5B000005},
    {4, "VSS Failed.", kNoDebugArgs, kEventVMName, 0x5B000008},
    {5, "VCBMounter Failed", kNoDebugArgs, kEventVMName, 0x5B000007},
    {9, "Files with same names are present to be backed-up", kNoDebugArgs, kEventVMName, 0x5B00000C},
    {11, "Failed to create the shadow.  Backup is failing.", kNoDebugArgs, kNoEventArg, 0x5B000009},
    {12, "VCBMounter Not present..Failing the backup.", kNoDebugArgs, kNoEventArg, 0x5B000014},
    {13, "Proxy mount path error", kNoDebugArgs, kNoEventArg, 0x5B000017},
    {15, "VM Version is too low", kNoDebugArgs, kEventVMName, 0x5B000018},
    {16, "VM [%s] config file path is invalid on [%s]", kDebugVMNameAndHost, kEventVMName, 0x5B000019},
    {17, "Error creating VM [%s] snapshot.", kDebugVMName, kEventVMName, 0x5B00001A},
    {18, "Error with VM [%s] change tracking.", kDebugVMName, kEventVMName, 0x5B00001B},
    {19, "Error connecting to VM [%s]", kDebugVMName, kEventVMName, 0x5B00001C},
    {21, "Error downloading VM [%s] config file.", kDebugVMName, kEventVMName, 0x5B00001D},
    {23, "Error opening VM [%s] disk", kDebugVMName, kEventVMName, 0x5B00001E},
    {27, "Error registering VM [%s]", kDebugVMName, kEventVMName, 0x5B000020},
    {28, "Error reading SNAP metadata", kNoDebugArgs, kNoEventArg, 0x5B00001F},
    {29, "Error with vol snap info", kNoDebugArgs, kNoEventArg, 0x5B00002C},
    {30, "Error mounting snap volumes", kNoDebugArgs, kNoEventArg, 0x5B00002D},
    {31, "Failed to get VM list from snapshot.", kNoDebugArgs, kNoEventArg, 0x5B00002E},
    {32, "Failed to get Datastore list for snapshot.", kNoDebugArgs, kNoEventArg, 0x5B00002F},
    {33, "Failed to create hardware snapshot.", kNoDebugArgs, kNoEventArg, 0x5B000030},
    {169, "Error opening VM [%s] disk for SAN access.  It may be necessary to restart services on the StoreNode.",
     kDebugVMName, kEventTemplateA, 0x4800006A},
    {170, "Error opening VM [%s] disk for SAN access.  SAN is only supported for physical machines.", kDebugVMName,
     kEventVMName, 0x5B00001E},
    {213, "Error opening VM [%s] disk.  The VDDK version is too high for the host version.", kDebugVMName,
     kEventTemplateB, 0x4800006A},
    {214, "Error opening VM [%s] disk.  The VDDK version is too low for the host version.", kDebugVMName,
     kEventTemplateC, 0x4800006A},
};

// {1} is filled with the VM name, so VM "web01" gives "virtual machine [web01] for SAN access".
// The three templates travel as the argument of one shared event code, which is why each holds the
// complete sentence.
const char kTemplateA[] =
    "Unable to open the disk(s) for virtual machine [{1}] for SAN access.  It may be necessary to restart services on "
    "the StoreNode.";
const char kTemplateB[] =
    "Unable to open the disk(s) for virtual machine [{1}].  VDDK version 6.5 or higher cannot be used to access "
    "virtual machines on hosts running ESX 5.1 or lower.";
const char kTemplateC[] =
    "Unable to open the disk(s) for virtual machine [{1}].  VDDK version 6.5 is required to access virtual machines "
    "on host version 6.5.  The VDDK will be auto updated.  It may be necessary to restart services on the "
    "StoreNode.";

// The pointer refers to the constant table and stays valid; null means the code has no row.
const ErrorRow* FindRow(unsigned int code) {
  for (ErrorRow const& row : kErrorRows) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

}  // namespace

// Call this right after the failed service call and before the object is released, because it asks
// the service for its last error. Code 16, for example, writes a debug line with VM and host names
// and sets event 0x5B000019 with the VM name alone. A code without a row gets the debug line but
// no event.
void DataReaderVSBase::CheckVMInfoError(IVMInfo* vmInfo, MountCtx& ctx) {
  static const char kOrigin[] = "void DataReaderVSBase::CheckVMInfoError(IVMInfo*, MountCtx&)";
  EvEvent event;
  KYRstJobClient jobClient;

  // Without a service object there is no code to ask for; report it as the
  // service would report "no error".
  const int code = vmInfo ? vmInfo->GetLastErrorCode() : 0;
  // MountSnap fills in no VM name, so after a failed snapshot mount the brackets in these texts
  // can be empty.
  const std::string vmName = ctx.vmName;
  const std::string hostName = ctx.hostCredentials.sHostName;

  KYPI_PlatformBase platformInfo(2);
  // A failed init is logged and the work goes on, so the debug line with the cause is still
  // written.
  if (!jobClient.init(platformInfo.getRealmServerHostName(), m_nJobId, 2, false, nullptr)) {
    KYlog(m_pLogDef, -1, "JobClient initialization failed");
  }

  // The cast makes a negative code a very large number, -1 becoming 4294967295, which matches no
  // row. The line for unknown codes prints the signed value.
  const ErrorRow* row = FindRow(static_cast<unsigned int>(code));
  if (!row) {
    event.Debug(kOrigin, "Unknown VMInfo error [%d]", code);
    return;
  }

  switch (row->debugArgs) {
    case kNoDebugArgs:
      // Texts without arguments are passed as data to "%s", so a percent sign added to one of them
      // would not be read as a format.
      event.Debug(kOrigin, "%s", row->debugFormat);
      break;
    case kDebugVMName:
      event.Debug(kOrigin, row->debugFormat, vmName.c_str());
      break;
    case kDebugVMNameAndHost:
      event.Debug(kOrigin, row->debugFormat, vmName.c_str(), hostName.c_str());
      break;
  }

  // The argument must be streamed into the client before the event is set at the end. Rows with
  // kNoEventArg send their event without one.
  switch (row->eventArg) {
    case kNoEventArg:
      break;
    case kEventVMName:
      jobClient << vmName;
      break;
    case kEventTemplateA:
      jobClient << CZuString::Format(kTemplateA, {vmName});
      break;
    case kEventTemplateB:
      jobClient << CZuString::Format(kTemplateB, {vmName});
      break;
    case kEventTemplateC:
      jobClient << CZuString::Format(kTemplateC, {vmName});
      break;
  }
  // Each known code ends here with the same settings; just the event code comes from the row.
  jobClient.setPendingCauseAndEvent(row->eventCode, 3, 0, false, 300, false, 0, 0, 0, 0);
}
