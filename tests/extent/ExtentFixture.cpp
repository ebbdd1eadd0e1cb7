/*
 * Runs one job of the extent reader from settings and VM files on disk to a decoded stream. The
 * constructor builds the machine and writes the settings, a test adds VMs and disks, and Open
 * creates the stream file, the pipe and the reader in that order. Request then sends one path at a
 * time to the same reader. Finish takes the three apart in reverse and decodes the file, with
 * Recorder turning decoder callbacks into event lines and per-item bytes. ApplyExtents lays those
 * bytes back into a disk image for comparison with the source.
 */
#include "ExtentFixture.h"

#include <sstream>

namespace extenttest {

namespace {

class Recorder : public vsstream::ItemVisitor {
 public:
  explicit Recorder(DecodedStream* out) : out_(out) {}

  bool OnDiskInfo(const vsstream::DiskInfo& d) override {
    std::ostringstream s;
    s << "diskinfo " << d.name << " kind=" << d.kind << " size=" << d.size << " a=" << d.a << " b=" << d.b;
    out_->events.push_back(s.str());
    return true;
  }
  bool OnVolHeader(const vsstream::VolHeader& h) override {
    out_->events.push_back("volheader " + h.name + " " + std::to_string(h.size));
    return true;
  }
  // The search starts at index 1 to skip the leading backslash: "\<guid>" has no second one and is
  // logged as "vm", while "\<guid>\disk0.raw" has one and is logged as "item".
  bool OnItemBegin(const vsstream::Item& item) override {
    // The VM header is the only item of one level ("\<guid>").
    if (item.Name().find('\\', 1) == std::string::npos) {
      out_->events.push_back("vm " + item.Name());
    } else {
      out_->events.push_back("item " + item.Name() + " size=" + std::to_string(item.Size()));
    }
    // Creates an empty entry, so an item that ends without data, such as an empty file, still
    // shows up in the content map.
    out_->content[item.Name()];
    return true;
  }
  bool OnItemData(const vsstream::Item& item, uint64_t offset, const char* data, size_t size) override {
    out_->events.push_back("data " + std::to_string(size));
    Place(item.Name(), offset, std::string(data, size));
    return true;
  }
  bool OnItemHole(const vsstream::Item& item, uint64_t offset, uint64_t size) override {
    out_->events.push_back("hole " + std::to_string(size));
    Place(item.Name(), offset, std::string(size, '\0'));
    return true;
  }
  bool OnItemEnd(const vsstream::Item&, const vsstream::EndOfItem& end) override {
    out_->events.push_back(end.complete ? "eof complete" : "eof failed");
    return true;
  }
  // The space after the disk name is written even when the change id is empty, and tests match on
  // it.
  bool OnDiskReadCompleted(const vsstream::DiskReadCompleted& n) override {
    out_->events.push_back("diskdone " + n.diskName + " " + n.changeId);
    out_->changeIds[n.diskName] = n.changeId;
    return true;
  }
  bool OnVMReadCompleted(const vsstream::VMReadCompleted& n) override {
    out_->events.push_back("vmdone " + n.vm);
    return true;
  }
  // Adds no event line, so the last line a test sees is that of the last record before the end
  // record.
  bool OnEnd(const vsstream::EndInfo& end) override {
    out_->jobSucceeded = end.jobSucceeded;
    return true;
  }

 private:
  void Place(const std::string& name, uint64_t offset, const std::string& bytes) {
    std::string& c = out_->content[name];
    // Growing first keeps the replace below within the string, which would throw for an offset
    // past its end. Bytes skipped between two pieces become zeros: 10 bytes at offset 65536 of an
    // empty item give 65546 bytes.
    if (c.size() < offset + bytes.size()) c.resize(offset + bytes.size());
    c.replace(offset, bytes.size(), bytes);
  }
  DecodedStream* out_;
};

}  // namespace

DecodedStream Decode(const std::string& path) {
  DecodedStream out;
  Recorder recorder(&out);
  out.ok = vsstream::DecodeFile(path, &recorder, &out.error);
  return out;
}

ExtentJob::ExtentJob() {
  machine_.reset(new testsupport::TestMachine());
  testsupport::MakeDirs(snapshotDir());
  streamPath_ = machine_->root() + "/out.stream";
  WriteSettings();
}

// A test that stops at a failed assertion leaves the reader open. It must go here, before the
// members are destroyed, because it was given pointers to pipe_ and stop_.
ExtentJob::~ExtentJob() {
  if (reader_) Finish();
}

// Builds the complete settings anew on each call, so values passed to an earlier call are dropped
// unless they are passed again. The ids here must agree with those Open uses: archive file 7,
// client sn1, application 33, realm 2 and job 4711.
void ExtentJob::WriteSettings(const std::string& extra, const std::string& virtualDiskValues) {
  extraSettings_ = extra;
  testsupport::MakeDirs(machine_->root() + "/snapshot8");
  std::ostringstream xml;
  xml << "<section name=\"Snapshots\"><snapshot archiveFileId=\"7\" jobId=\"5123\" dir=\""
      << (snapshotDirInSettings_.empty() ? snapshotDir() : snapshotDirInSettings_)
      << "\"/><snapshot archiveFileId=\"8\" jobId=\"5124\" dir=\"" << machine_->root() << "/snapshot8\"/>"
      << "<snapshot archiveFileId=\"9\" jobId=\"5125\" dir=\"" << machine_->root() << "/snapshot8\"/></section>\n"
      << "<section name=\"Clients\"><client name=\"sn1\" id=\"12\"/></section>\n"
      << "<section name=\"Application\"><application id=\"33\" realmId=\"2\" instanceId=\"1\"/>"
      << "<instance id=\"1\" type=\"100\" hostName=\"vc1\"/></section>\n"
      << "<section name=\"VirtualDisk\"><value name=\"nExtentSize\">" << kExtent << "</value>" << virtualDiskValues
      << "</section>\n"
      << "<section name=\"ChangeTracking\"><value name=\"sStateDir\">" << machine_->root()
      << "/changeids</value></section>\n"
      // The scheduler knows the job: its task options are read, not failed.
      << (extra.find("name=\"Jobs\"") == std::string::npos ? "<section name=\"Jobs\"><job id=\"4711\"/></section>\n"
                                                           : "")
      << extra;
  machine_->Reload(xml.str());
}

// Writes no disk images, just their names: disks[1] becomes scsi0:1.fileName. Both files are named
// after the folder, as in vm1/vm1.vmx.
void ExtentJob::WriteVm(const VmSpec& vm, size_t nvramBytes) {
  std::ostringstream vmx;
  vmx << ".encoding = \"UTF-8\"\n"
      << "displayName = \"" << vm.name << "\"\n"
      << "uuid.bios = \"" << vm.guid << "\"\n";
  for (size_t i = 0; i < vm.disks.size(); ++i) {
    vmx << "scsi0:" << i << ".present = \"TRUE\"\n"
        << "scsi0:" << i << ".fileName = \"" << vm.disks[i] << "\"\n";
  }
  testsupport::WriteFile(vmDir(vm.folder) + "/" + vm.folder + ".vmx", vmx.str());
  testsupport::WriteFile(vmDir(vm.folder) + "/" + vm.folder + ".nvram", std::string(nvramBytes, 'n'));
}

void ExtentJob::WriteRawDisk(const std::string& path, unsigned long long size,
                             const std::vector<std::pair<unsigned long long, std::string>>& pieces) {
  // Creates the file, since the open below has no O_CREAT.
  testsupport::WriteFile(path, "");
  int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << path;
  // Sets the length without allocating blocks, so ranges that no piece covers stay holes, while a
  // piece made of zeros is written out as real data.
  ASSERT_EQ(0, ftruncate(fd, static_cast<off_t>(size)));
  for (const auto& piece : pieces) {
    ASSERT_EQ(static_cast<ssize_t>(piece.second.size()),
              pwrite(fd, piece.second.data(), piece.second.size(), static_cast<off_t>(piece.first)));
  }
  close(fd);
}

// Returns false just when there is no reader or OpenArchiveFile fails. A failure in another step
// is recorded by its EXPECT and the sequence goes on.
bool ExtentJob::Open(const char* afileList, int instanceType) {
  // Truncating lets a test call Open again after Finish without decoding the previous job's
  // records.
  fd_ = open(streamPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  EXPECT_GE(fd_, 0);
  pipe_.reset(new CPipelayer(fd_));
  reader_ = plugin_.extentFactory()(pipe_.get(), &stop_, 4711);
  EXPECT_NE(nullptr, reader_);
  if (!reader_) return false;
  EXPECT_EQ(0, reader_->Initialize()) << Log();
  reader_->setVSInstanceType(static_cast<VirtualServerInstanceType>(instanceType));
  reader_->setMountType(static_cast<MountType>(0));
  reader_->setShortClientName("sn1");
  EXPECT_EQ(0, reader_->SetSnapEngineID(0));
  if (afileList) {
    // PreOpenArchiveFile takes a non-const pointer, so it gets a writable copy of the list.
    std::string list = afileList;
    EXPECT_EQ(0, reader_->PreOpenArchiveFile(&list[0]));
  }

  DMInitParams init;
  init.realmId = 2;
  init.appId = 33;
  init.jobId = 4711;
  std::strcpy(init.jobToken, "token-1");
  std::strcpy(init.storeNodeName, "sn1");
  DMOpenArchiveParams open;
  open.archiveFileId = 7;
  open.archiveGroupId = 3;
  open.realmId = 2;
  int status = reader_->OpenArchiveFile(init, open);
  EXPECT_EQ(0, status) << Log();
  return status == 0;
}

// The request borrows the characters of both arguments, which live until the call returns. Empty
// options are passed as a null pointer, not as an empty string.
int ExtentJob::Request(const std::string& path, const std::string& optionsXml) {
  FSRSnapSrcPath request;
  request.srcPath = path.c_str();
  request.options = optionsXml.empty() ? nullptr : optionsXml.c_str();
  return reader_->OnSnapSrcPath(&request);
}

// The reader goes first because it uses the pipe, and the descriptor last because the pipe writes
// its end record through it. Each member is reset once released, so a second call does nothing.
void ExtentJob::Teardown(bool writeEnd, bool jobSucceeded) {
  if (reader_) {
    reader_->Close(1);
    delete reader_;
    reader_ = nullptr;
  }
  if (pipe_) {
    if (writeEnd) pipe_->Close(jobSucceeded);
    pipe_.reset();
  }
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

DecodedStream ExtentJob::Finish(bool jobSucceeded) {
  Teardown(true, jobSucceeded);
  return Decode(streamPath_);
}

void ExtentJob::Abandon() { Teardown(false, false); }

void ExtentJob::FourExtentDisk(const std::string& failAt) {
  WriteVm(VmSpec());
  std::vector<std::pair<unsigned long long, std::string>> pieces;
  // One non-zero byte at the start of each extent is enough to make it data; extent 3 gets its
  // byte at offset 131072.
  for (int n = 1; n <= 4; ++n) pieces.push_back({(n - 1) * 1ull * kExtent, "x"});
  WriteRawDisk(vmDir() + "/disk0.raw", 4ull * kExtent, pieces);
  if (!failAt.empty()) WriteSettings("", "<value name=\"sFailReadAtExtent\">disk0.raw:" + failAt + "</value>");
}

// Extents missing from the stream leave the image as it was, so an incremental copy can be applied
// over a full one.
void ApplyExtents(const DecodedStream& s, const std::string& diskItem, std::string* image) {
  const std::string prefix = diskItem + "\\Extent";
  for (const auto& item : s.content) {
    if (item.first.compare(0, prefix.size(), prefix) != 0) continue;
    size_t n = std::stoul(item.first.substr(prefix.size()));
    // Extent numbers start at 1: Extent4 goes to offset 196608. For 0 the subtraction wraps
    // around, which is why the next line tests n before the offset is used.
    size_t offset = (n - 1) * kExtent;
    if (n == 0 || offset + item.second.size() > image->size()) {
      ADD_FAILURE() << item.first << " lies outside the disk of " << image->size() << " bytes";
      continue;
    }
    image->replace(offset, item.second.size(), item.second);
  }
}

// Encodes the options through the message class, with the two flags as 1 or 0.
std::string DiskOptions(const std::string& diskName, const std::string& cbtId, long long startExtent, bool processed,
                        const std::string& snapDiskName, bool incremental) {
  VirtualServer::SnapSrcPathOptions options;
  options.incrementalReplication = incremental ? 1 : 0;
  VirtualServer::SnapSrcPathDiskInfo disk;
  disk.diskName = diskName;
  disk.snapDiskName = snapDiskName;
  disk.cbtId = cbtId;
  disk.processed = processed ? 1 : 0;
  disk.startExtent = startExtent;
  options.diskInfoList.push_back(disk);
  return options.Encode();
}

}  // namespace extenttest
