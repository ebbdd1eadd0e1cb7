/*
 * Takes a source-path request from its text to a mounted VM whose header item is in the archive
 * stream. RunRequest is the outer layer: it runs the reader's handler and keeps the map of
 * processed paths honest when that handler fails. Inside it, ParseSourcePath yields the GUID with
 * which PrepareVM asks the reader for an existing mount, and only a new mount leads to the header
 * callback. SendVMHeader passes its header status to EndDatalessItem, which closes the item. Zero
 * means success in the status-returning steps, and the first failure ends the work.
 */
#include "readers/RequestSteps.h"

#include "interfaces/CZuString.h"
#include "readers/ItemNames.h"
#include "readers/NoThrow.h"

namespace requeststeps {

int DecodeOptions(_KyLogDef* logDef, char const* xml, VirtualServer::SnapSrcPathOptions& options) {
  if (!xml || !*xml) return 0;
  if (!options.Decode(xml)) {
    KYlog(logDef, 1,
          "failed to decode VirtualServer::SnapSrcPathOptions. Incremental replication is not possible in this job. "
          "XML string [%s]",
          xml);
  }
  // Zero even after a failed decode: unreadable options cost the job its incremental replication,
  // not the request.
  return 0;
}

bool IsProcessed(std::map<std::string, bool> const& processed, char const* path) {
  // Null is looked up as "", the same key RunRequest uses, and an entry holding false counts as
  // not processed.
  auto it = processed.find(path ? path : "");
  return it != processed.end() && it->second;
}

int RunRequest(_KyLogDef* logDef, std::map<std::string, bool>& processed, char const* sourcePath,
               std::function<int()> const& handle) {
  const char* path = sourcePath ? sourcePath : "";
  // An exception in the handler comes back as -1, so it withdraws the mark just as a returned
  // error does.
  int status = nothrow::GuardOperation(logDef, "OnSnapSrcPath", handle);
  if (status != 0 && IsProcessed(processed, path)) {
    KYlog(logDef, 1, "Path:[%s] failed; it is not marked processed", path);
    processed.erase(path);
  }
  return status;
}

bool ParseSourcePath(_KyLogDef* logDef, char const* sourcePath, RequestPath& path) {
  std::vector<std::string> parts = CZuString::Tokenize(sourcePath, '\\');
  // "\guid\disk\Extent7" gives three parts and passes; a fourth level is refused before any field
  // of `path` is written.
  if (parts.empty() || parts.size() > 3) {
    KYlog(logDef, 1, "Error parsing the VM Guid from the snap source path [%s]", sourcePath);
    return false;
  }
  path.source = sourcePath;
  path.vmGuid = parts[0];
  path.diskPart = parts.size() > 1 ? parts[1] : std::string();
  path.extentPart = parts.size() > 2 ? parts[2] : std::string();
  return true;
}

int PrepareVM(DataReaderVSBase& reader, _KyLogDef* logDef, std::string const& vmGuid,
              std::vector<std::string> const& diskFilters, DataReaderVMCtx& context,
              std::function<void()> const& closeHandles, std::function<int(std::string&)> const& sendHeader) {
  if (reader.GetVMMountContext(vmGuid, context)) return 0;
  // A modifiable copy, because sendHeader takes a non-const reference.
  std::string guid = vmGuid;
  KYlog(logDef, 1, "Mounting VM [%s] ", guid.c_str());
  // Comes before the mount, so the old handles are closed even when the mount then fails.
  closeHandles();
  int status = reader.MountVM(guid, context, diskFilters);
  if (status != 0) return status;
  return sendHeader(guid);
}

int SendVMHeader(_KyLogDef* logDef, vsArchive* archive, std::string const& vmGuid) {
  KYlog(logDef, 1, "Sending VM [%s]", vmGuid.c_str());
  // EndDatalessItem uses the archive without testing it, so null has to stop here.
  if (!archive) {
    KYlog(logDef, 1, "Failed to send VM Header for [\\%s]: the reader has no stream writer", vmGuid.c_str());
    return -1;
  }
  std::string name;
  if (!itemnames::Format(logDef, &name, {vmGuid})) return -1;
  int status = archive->sendFileHeader(name, 0, 0, true, false, false, 0, 0, 0, 0, false, true, false);
  return EndDatalessItem(logDef, archive, status, "VM", name);
}

int EndDatalessItem(_KyLogDef* logDef, vsArchive* archive, int headerStatus, char const* what,
                    std::string const& itemName) {
  // The end-of-file marker is sent only after an accepted header; otherwise it would close an item
  // that was never opened.
  if (archive->isError(headerStatus)) {
    KYlog(logDef, 1, "Failed to send %s Header for [%s]", what, itemName.c_str());
    return -1;
  }
  if (archive->isError(archive->sendEOF(true, 0))) {
    KYlog(logDef, 1, "Failed to send %s EOF for [%s]", what, itemName.c_str());
    return -1;
  }
  return 0;
}

DataReaderVSExent_VMMountInfo DiskItem(VMInfoStructs::SDisk const& disk) {
  // Fields not set below keep their defaults: product type 0, and empty volume name and change id.
  DataReaderVSExent_VMMountInfo item;
  item.BackupType = disk.nBackupType;
  item.DiskType = static_cast<DiskType_t>(disk.nDiskType);
  item.Size = disk.nSize;
  item.Name = disk.sName;
  item.AltName = disk.sAltName;
  item.Path = disk.sPath;
  return item;
}

void LogMountInfoItem(_KyLogDef* logDef, DataReaderVSExent_VMMountInfo const& item) {
  KYlog(logDef, 1, "Mount Info: Name[%s] Path[%s] BackupType[%d] DiskType[%d] ProductType[%d] Size[%llu]",
        item.Name.c_str(), item.Path.c_str(), item.BackupType, static_cast<int>(item.DiskType),
        static_cast<int>(item.ProductType), item.Size);
}

}  // namespace requeststeps
