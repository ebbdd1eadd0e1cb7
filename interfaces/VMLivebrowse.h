// The live-browse component: mounts a VM's guest volumes out of an archive
// file's snapshot for file-level reading, through the VM information service
// (libVMInfo.so, loaded with dlopen). One object per archive file is shared
// by everyone who asks for it until it is given back; the mounts live as
// long as the object, and its service object is released with it.
//
// Threads: one at a time. Nothing throws; failures are logged to the
// platform log (VSPLATFORM.log) and reported by the results below.
#pragma once

#include <boost/shared_ptr.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "interfaces/CNMessageBase.h"
#include "records/VMInfoStructs.h"

namespace VirtualServer {

// What went wrong in a live mount: the service's error code and a text.
class LBError : public CNMessageBase {
 public:
  int errorCode = 0;
  std::string errorMessage;

  void Clear() override;
  char const* ElementName() const override { return "LBError"; }
  bool DecodeElement(pugi::xml_node const& node, std::string* error) override;
  void EncodeElement(pugi::xml_node& node) const override;
};

}  // namespace VirtualServer

enum LiveBrowseMountPurpose { kLiveBrowseForFileRead = 0 };

class VMLivebrowse {
 public:
  // The archive file's object, created at the first request; empty when the
  // object cannot be made. The instance type is handed to the service.
  static boost::shared_ptr<VMLivebrowse> GetLivebrowseObject(unsigned int archiveFileId, unsigned int instanceType,
                                                             bool, bool, LiveBrowseMountPurpose purpose);
  // Gives the archive file's object back: the component drops its own
  // reference (`object` may be empty); the mounts go when the last holder
  // lets go.
  static void ReleaseLivebrowseObject(unsigned int archiveFileId, boost::shared_ptr<VMLivebrowse> object);

  virtual ~VMLivebrowse();
  VMLivebrowse(const VMLivebrowse&) = delete;
  VMLivebrowse& operator=(const VMLivebrowse&) = delete;

  // Mounts the archive file's snapshot (once) and the VM `vmGuid` (any form
  // the service accepts) and appends one entry per guest volume: GUID, name
  // and the local folder that holds it. False with `error` filled when the
  // snapshot, the VM or its volumes cannot be had, or the VM has no volumes.
  // `mountPath` receives the VM's folder.
  virtual bool LiveMountVM(std::string const& vmGuid, std::vector<VMInfoStructs::SMountInfoFile>& volumes,
                           std::string& mountPath, VirtualServer::LBError& error, int, int);

 protected:
  VMLivebrowse(unsigned int archiveFileId, unsigned int instanceType);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
