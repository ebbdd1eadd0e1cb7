// A job for the file-collection reader on this machine: a snapshot folder
// whose VMs have folder disks, a settings file naming it, the real plug-in
// and service, a real stream file, and the stream decoded back into a
// readable list of events.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DecodedEvents.h"
#include "TestSupport.h"
#include "interfaces/CPipelayer.h"
#include "interfaces/KyEvent.h"
#include "interfaces/VirtualServerMessages.h"
#include "platform/stream/Records.h"
#include "readers/DataReaderVSBase.h"

namespace fctest {

const char kVmGuid[] = "564d0011-2233-4455-6677-8899aabbccdd";
const char kVmxGuid[] = "56 4d 00 11 22 33 44 55-66 77 88 99 aa bb cc dd";

// What the decoder saw, one line per record:
//   "vm \<guid>"  "item \<guid>\<name> size=N"  "data N"  "eof complete" / "eof failed" / "eof implicit"
//   "diskdone <disk> <change id>"  "vmdone <guid>"
struct DecodedStream : testsupport::DecodedEvents {
  std::map<std::string, std::string> content;             // item name -> bytes
  std::map<std::string, vsstream::FCFileHeader> headers;  // item name -> its header
  EntryNotes notes;                                       // what the reader noted to the endpoint
};

DecodedStream Decode(const std::string& path);

class FcJob : public ::testing::Test {
 protected:
  FcJob();
  ~FcJob() override;

  // Settings: the standard ones plus `extra` sections.
  void WriteSettings(const std::string& extra = "");
  std::string snapshotDir() const { return machine_->root() + "/snapshot"; }
  std::string vmDir() const { return snapshotDir() + "/vm1"; }
  // The VM's .vmx naming `disks` (files or folders below the VM folder).
  void WriteVm(const std::vector<std::string>& disks);

  bool Open();
  int Request(const std::string& path, const std::string& optionsXml = "");
  DecodedStream Finish(bool jobSucceeded = true);

  std::string Log() const { return machine_->Log("DM_FS"); }
  std::string CollectionLog() const { return machine_->Log("DM_FILECOLL"); }

  std::unique_ptr<testsupport::TestMachine> machine_;
  testsupport::Plugin plugin_;
  KyEvent stop_;
  int fd_ = -1;
  std::unique_ptr<CPipelayer> pipe_;
  DataReaderVSBase* reader_ = nullptr;
  std::string streamPath_;
};

// Options XML with one disk entry.
std::string DiskOptions(const std::string& diskName, bool processed = false, const std::string& snapDiskName = "");

}  // namespace fctest
