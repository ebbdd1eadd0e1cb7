/*
 * Runs one file-collection job from a generated settings file to a decoded list of events. A test
 * writes a VM, calls Open, sends requests and calls Finish, which closes the stream file and reads
 * it back through Decode. Open builds the descriptor, the pipe on it and the reader on the pipe;
 * Finish takes them down in the reverse order. The ids in the settings, such as archive file 7 and
 * job 4711, are repeated in Open, so both places must change together.
 */
#include "FcFixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include "platform/stream/StreamDecoder.h"

namespace fctest {

namespace {

// Writes into a DecodedStream it does not own, which must outlive the decoding.
class Recorder : public vsstream::ItemVisitor {
 public:
  explicit Recorder(DecodedStream* out) : out_(out) {}

  // The search starts at 1 to skip the leading backslash: "\guid" has no second one and is a VM,
  // "\guid\coll" has one and is an item.
  bool OnItemBegin(const vsstream::Item& item) override {
    if (item.Name().find('\\', 1) == std::string::npos) {
      out_->events.push_back("vm " + item.Name());
    } else {
      out_->events.push_back("item " + item.Name() + " size=" + std::to_string(item.Size()));
    }
    if (item.fileCollection) out_->headers[item.Name()] = item.fcHeader;
    // Indexing creates an empty entry, so an item without data still appears in `content`.
    out_->content[item.Name()];
    return true;
  }
  bool OnItemData(const vsstream::Item& item, uint64_t offset, const char* data, size_t size) override {
    out_->events.push_back("data " + std::to_string(size));
    std::string& c = out_->content[item.Name()];
    // Data is placed by offset, not appended: 10 bytes at offset 4096 of an empty item give 4106
    // bytes, the first 4096 zero. A range sent twice keeps the later bytes.
    if (c.size() < offset + size) c.resize(offset + size);
    c.replace(offset, size, std::string(data, size));
    return true;
  }
  bool OnItemEnd(const vsstream::Item&, const vsstream::EndOfItem& end) override {
    out_->events.push_back(end.complete ? "eof complete" : end.implicit ? "eof implicit" : "eof failed");
    return true;
  }
  bool OnDiskReadCompleted(const vsstream::DiskReadCompleted& n) override {
    out_->events.push_back("diskdone " + n.diskName + " " + n.changeId);
    return true;
  }
  bool OnVMReadCompleted(const vsstream::VMReadCompleted& n) override {
    out_->events.push_back("vmdone " + n.vm);
    return true;
  }
  bool OnEnd(const vsstream::EndInfo& end) override {
    out_->jobSucceeded = end.jobSucceeded;
    return true;
  }

 private:
  DecodedStream* out_;
};

}  // namespace

// After a decoding error `ok` is false, and the events recorded up to then are still returned.
DecodedStream Decode(const std::string& path) {
  DecodedStream out;
  Recorder recorder(&out);
  out.ok = vsstream::DecodeFile(path, &recorder, &out.error);
  return out;
}

FcJob::FcJob() {
  machine_.reset(new testsupport::TestMachine());
  testsupport::MakeDirs(snapshotDir());
  streamPath_ = machine_->root() + "/out.stream";
  WriteSettings();
}

// Covers a test that stopped at a failed assertion before its own Finish.
FcJob::~FcJob() {
  if (reader_) Finish();
}

// An `extra` that contains name="Jobs" replaces the standard Jobs section instead of adding a
// second one.
void FcJob::WriteSettings(const std::string& extra) {
  std::ostringstream xml;
  xml << "<section name=\"Snapshots\"><snapshot archiveFileId=\"7\" jobId=\"5123\" dir=\"" << snapshotDir()
      << "\"/></section>\n"
      << "<section name=\"Clients\"><client name=\"sn1\" id=\"12\"/></section>\n"
      << "<section name=\"Application\"><application id=\"33\" realmId=\"2\" instanceId=\"1\"/>"
      << "<instance id=\"1\" type=\"100\" hostName=\"vc1\"/></section>\n"
      << "<section name=\"ChangeTracking\"><value name=\"sStateDir\">" << machine_->root()
      << "/changeids</value></section>\n"
      // The scheduler knows the job: its task options are read, not failed.
      << (extra.find("name=\"Jobs\"") == std::string::npos ? "<section name=\"Jobs\"><job id=\"4711\"/></section>\n"
                                                           : "")
      << extra;
  machine_->Reload(xml.str());
}

void FcJob::WriteVm(const std::vector<std::string>& disks) {
  std::ostringstream vmx;
  vmx << "displayName = \"web01\"\n"
      << "uuid.bios = \"" << kVmxGuid << "\"\n";
  // The position in `disks` becomes the unit number: {"coll", "disk0.raw"} gives scsi0:0 and
  // scsi0:1.
  for (size_t i = 0; i < disks.size(); ++i) {
    vmx << "scsi0:" << i << ".present = \"TRUE\"\n"
        << "scsi0:" << i << ".fileName = \"" << disks[i] << "\"\n";
  }
  testsupport::WriteFile(vmDir() + "/vm1.vmx", vmx.str());
}

bool FcJob::Open() {
  // O_TRUNC discards the previous stream, so Finish must come before another Open.
  fd_ = open(streamPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  EXPECT_GE(fd_, 0);
  pipe_.reset(new CPipelayer(fd_));
  reader_ = plugin_.fileCollectionFactory()(pipe_.get(), &stop_, 4711);
  EXPECT_NE(nullptr, reader_);
  if (!reader_) return false;
  EXPECT_EQ(0, reader_->Initialize()) << Log();
  reader_->setVSInstanceType(static_cast<VirtualServerInstanceType>(100));
  reader_->setMountType(static_cast<MountType>(0));
  reader_->setShortClientName("sn1");
  EXPECT_EQ(0, reader_->SetSnapEngineID(0));
  std::string list = "7";
  EXPECT_EQ(0, reader_->PreOpenArchiveFile(&list[0]));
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

// Needs a reader from Open. The request only borrows the two strings' pointers, and empty options
// go as null rather than as an empty string.
int FcJob::Request(const std::string& path, const std::string& optionsXml) {
  FSRSnapSrcPath request;
  request.srcPath = path.c_str();
  request.options = optionsXml.empty() ? nullptr : optionsXml.c_str();
  return reader_->OnSnapSrcPath(&request);
}

DecodedStream FcJob::Finish(bool jobSucceeded) {
  if (reader_) {
    reader_->Close(1);
    delete reader_;
    reader_ = nullptr;
  }
  EntryNotes notes;
  if (pipe_) {
    pipe_->Close(jobSucceeded);
    // Copied after Close but before the reset destroys the pipe.
    notes = pipe_->Notes();
    pipe_.reset();
  }
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  DecodedStream decoded = Decode(streamPath_);
  decoded.notes = notes;
  return decoded;
}

// Builds a list with a single disk entry, `processed` becoming 1 or 0.
std::string DiskOptions(const std::string& diskName, bool processed, const std::string& snapDiskName) {
  VirtualServer::SnapSrcPathOptions options;
  VirtualServer::SnapSrcPathDiskInfo disk;
  disk.diskName = diskName;
  disk.snapDiskName = snapDiskName;
  disk.processed = processed ? 1 : 0;
  options.diskInfoList.push_back(disk);
  return options.Encode();
}

}  // namespace fctest
