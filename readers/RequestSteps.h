// Steps of a source-path request that the extent and file-collection
// readers take alike, in one place: the item a mount offers, decoding the
// options, the processed-path test and the withdrawal of a failed path's
// mark, parsing the path, mounting the VM once with its header, the VM
// header itself, the item of a full mount's disk and the mount-info log
// line. Which disks a request needs, and under which names, is the
// request's diskplan::DiskPlan. Nothing here throws or owns anything.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "interfaces/CArchiveVirtualDiskFile.h"  // ProductType_t, DiskType_t
#include "interfaces/KYlog.h"
#include "interfaces/VirtualServerMessages.h"
#include "interfaces/vsArchive.h"
#include "readers/DataReaderVSBase.h"

// One item a full or file-level VM mount offers to send.
struct DataReaderVSExent_VMMountInfo {
  ProductType_t ProductType = static_cast<ProductType_t>(0);
  int32_t BackupType = 0;  // 1 disk or volume (extents), 0 configuration file, 2 file collection
  DiskType_t DiskType = static_cast<DiskType_t>(0);
  unsigned long long Size = 0;
  std::string Name;  // name in the stream; key of the disk handles and of source paths
  std::string AltName;
  std::string Path;  // where the item is opened
  std::string VolumeName;
  std::string ChangeId;  // reported in the disk-completed notice; always empty for a collection
};

namespace requeststeps {

// The parts of a source path <VM GUID>[\<name>[\<third part>]].
struct RequestPath {
  std::string source;
  std::string vmGuid;
  std::string diskPart;    // empty: every item of the VM
  std::string extentPart;  // empty: whole items
};

// Decodes `xml` into `options`; an empty or null text leaves them empty. An
// undecodable text is logged and the request goes on with empty options.
// Always 0.
int DecodeOptions(_KyLogDef* logDef, char const* xml, VirtualServer::SnapSrcPathOptions& options);

// True when `path` (null counts as "") is marked processed.
[[nodiscard]] bool IsProcessed(std::map<std::string, bool> const& processed, char const* path);

// Runs `handle` for the request of `sourcePath` and returns its status. A
// request that failed part way must be asked again in full: a processed mark
// left by its earlier items would make the retry report success for data
// that never reached the pipeline, so a failure withdraws the mark (a path
// marked before the call returns 0 at once, so a failed one was marked by
// this call), with "Path:[%s] failed; it is not marked processed".
int RunRequest(_KyLogDef* logDef, std::map<std::string, bool>& processed, char const* sourcePath,
               std::function<int()> const& handle);

// Splits the path at backslashes, dropping empty parts (so "\\guid\\disk"
// and "guid\disk" name the same item). False, with "Error parsing the VM
// Guid from the snap source path [%s]", for none or more than three parts.
[[nodiscard]] bool ParseSourcePath(_KyLogDef* logDef, char const* sourcePath, RequestPath& path);

// The mount context of the request's VM. When the VM is not mounted yet:
// logs "Mounting VM [%s] ", calls `closeHandles` (the previous VM's
// disks), mounts it with `diskFilters` and calls `sendHeader` (the VM header
// is written once per VM mount). The first nonzero status is returned.
int PrepareVM(DataReaderVSBase& reader, _KyLogDef* logDef, std::string const& vmGuid,
              std::vector<std::string> const& diskFilters, DataReaderVMCtx& context,
              std::function<void()> const& closeHandles, std::function<int(std::string&)> const& sendHeader);

// Ends an item that carries no data, whose header was just sent with
// `headerStatus`: its end-of-file marker follows. -1 with "Failed to send
// <what> Header for [%s]" or "Failed to send <what> EOF for [%s]".
int EndDatalessItem(_KyLogDef* logDef, vsArchive* archive, int headerStatus, char const* what,
                    std::string const& itemName);

// The VM's header item "\<guid>" and its end-of-file marker; -1 with
// "Failed to send VM Header for [%s]" or "Failed to send VM EOF for [%s]".
int SendVMHeader(_KyLogDef* logDef, vsArchive* archive, std::string const& vmGuid);

// The item of one disk of a full mount: its backup type, disk type, size,
// name, second name and path. The product type, change id and volume name
// are the reader's to fill.
DataReaderVSExent_VMMountInfo DiskItem(VMInfoStructs::SDisk const& disk);

// "Mount Info: Name[%s] Path[%s] BackupType[%d] DiskType[%d] ProductType[%d] Size[%llu]".
void LogMountInfoItem(_KyLogDef* logDef, DataReaderVSExent_VMMountInfo const& item);

}  // namespace requeststeps
