// A job for the extent reader on this machine: a snapshot folder holding
// VMs, a settings file naming it, the real plug-in and service, a real
// stream file, and the stream decoded back into a readable list of events.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DecodedEvents.h"
#include "TestSupport.h"
#include "interfaces/CPipelayer.h"
#include "interfaces/KyEvent.h"
#include "interfaces/VirtualServerMessages.h"
#include "platform/stream/StreamDecoder.h"
#include "readers/DataReaderVSBase.h"

namespace extenttest {

const unsigned kExtent = 65536;  // small extents keep the images small
const char kVmGuid[] = "564d0011-2233-4455-6677-8899aabbccdd";
const char kVmxGuid[] = "56 4d 00 11 22 33 44 55-66 77 88 99 aa bb cc dd";

// What the decoder saw, one line per record, e.g.
//   "vm \<guid>"  "diskinfo disk0.raw kind=3 size=... a=... b=..."  "volheader disk0.raw 65536"
//   "item \<guid>\disk0.raw size=..."  "data 65536"  "hole 65536"  "eof complete"
//   "diskdone disk0.raw <change id>"  "vmdone <guid>"
struct DecodedStream : testsupport::DecodedEvents {
  // Item name -> bytes (holes as zeros), for comparing with the source.
  std::map<std::string, std::string> content;
  std::map<std::string, std::string> changeIds;  // disk name -> change id
};

DecodedStream Decode(const std::string& path);

// One VM folder of the snapshot.
struct VmSpec {
  std::string folder = "vm1";
  std::string guid = kVmxGuid;
  std::string name = "web01";
  std::vector<std::string> disks = {"disk0.raw"};
};

class ExtentJob : public ::testing::Test {
 protected:
  ExtentJob();
  ~ExtentJob() override;

  // Settings: the standard ones plus `extra` sections and further values of
  // section "VirtualDisk".
  void WriteSettings(const std::string& extra = "", const std::string& virtualDiskValues = "");
  std::string snapshotDir() const { return machine_->root() + "/snapshot"; }
  // How the settings name snapshotDir() ("" for its absolute path).
  std::string snapshotDirInSettings_;
  std::string vmDir(const std::string& folder = "vm1") const { return snapshotDir() + "/" + folder; }
  // Writes the VM's .vmx (and an .nvram of `nvramBytes`).
  void WriteVm(const VmSpec& vm, size_t nvramBytes = 100);
  // A raw image of `size` bytes with `pieces` written at their offsets.
  void WriteRawDisk(const std::string& path, unsigned long long size,
                    const std::vector<std::pair<unsigned long long, std::string>>& pieces);

  // Creates the reader through the plug-in and runs the lifecycle up to an
  // open archive file (a null list skips PreOpenArchiveFile). False (with a
  // gtest failure) when a step fails.
  bool Open(const char* afileList = "7", int instanceType = 100);
  // One request; returns the reader's status.
  int Request(const std::string& path, const std::string& optionsXml = "");
  // Closes the reader, deletes it, closes the stream and decodes it.
  DecodedStream Finish(bool jobSucceeded = true);
  // The same without the stream's end record or decoding, for jobs whose
  // pipeline failed.
  void Abandon();
  // One VM with one raw disk "disk0.raw" of four extents, each holding data;
  // `failAt` names an extent whose read fails (fault injection).
  void FourExtentDisk(const std::string& failAt = "");

  std::string Log() const { return machine_->Log("DM_VSEXT"); }

  void Teardown(bool writeEnd, bool jobSucceeded);

  std::unique_ptr<testsupport::TestMachine> machine_;
  testsupport::Plugin plugin_;
  KyEvent stop_;
  int fd_ = -1;
  std::unique_ptr<CPipelayer> pipe_;
  DataReaderVSBase* reader_ = nullptr;
  std::string streamPath_;
  std::string extraSettings_;
};

// Writes every "<diskItem>\Extent<N>" item of `s` into `image` at its
// offset; an extent outside the image is a test failure.
void ApplyExtents(const DecodedStream& s, const std::string& diskItem, std::string* image);

// Options XML with one disk entry.
std::string DiskOptions(const std::string& diskName, const std::string& cbtId = "", long long startExtent = 0,
                        bool processed = false, const std::string& snapDiskName = "", bool incremental = true);

}  // namespace extenttest
