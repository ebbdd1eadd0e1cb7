/*
 * Builds a throwaway machine with two snapshots of one VM, runs the file-level reader against it,
 * and turns the stream it wrote back into entries a test can compare. The constructor lays out
 * settings, snapshot folders and the pipeline endpoint; Start then opens the archive files, List
 * and Copy issue requests, and Finish closes everything and decodes. Reader, endpoint and
 * descriptor form a chain, each using the next, so they are torn down in that order.
 */
#include "FileLevelFixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/stream/StreamDecoder.h"

namespace filelevel {

const char kVmGuid[] = "564d1234-5678-90ab-cdef-1234567890ab";
const char kVolumeGuid[] = "aabbccdd-0011-2233-4455-66778899aabb";

namespace {

// The ids here must agree with those the constructor and Start pass (job 7, application 42, group
// 11, copy 1), and the snapshot dirs with the paths Volume builds.
std::string Sections(const std::string& root, const std::string& extra) {
  return R"(<section name="Security"><value name="sKeyFile">)" + root + R"(/vs.key</value></section>
    <section name="Clients"><client name="sn1" id="12"/></section>
    <section name="Snapshots">
      <snapshot archiveFileId="21" jobId="5123" dir="snaps/s21"/>
      <snapshot archiveFileId="22" jobId="5123" dir="snaps/s22"/>
    </section>
    <section name="ArchiveManager"><copy archiveGroupId="11" copyId="1" precedence="1"/></section>
    <section name="Application"><application id="42" realmId="1" clientId="12"/></section>
    <section name="Jobs"><job id="7"/></section>)" +
         extra;
}

void MakeVM(const std::string& vmFolder) {
  // The uuid.bios bytes are kVmGuid in another spelling: "56 4d 12 34" is its leading "564d1234".
  // Change both together or requests built by Client no longer name this VM.
  testsupport::WriteFile(vmFolder + "/web01.vmx",
                         "displayName = \"web01\"\nuuid.bios = \"56 4d 12 34 56 78 90 ab-cd ef 12 34 56 78 90 ab\"\n");
  testsupport::WriteFile(vmFolder + "/volumes.xml", std::string("<volumes><volume name=\"C\" guid=\"") + kVolumeGuid +
                                                        "\" dir=\"guest/c\"/></volumes>");
  testsupport::MakeDirs(vmFolder + "/guest/c");
}

// Data and end callbacks act on the last entry, so they rely on a begin having come first. An item
// whose end never arrives keeps complete at false.
class Collect : public vsstream::ItemVisitor {
 public:
  explicit Collect(std::vector<Entry>* out) : out_(out) {}
  bool OnItemBegin(const vsstream::Item& item) override {
    Entry e;
    e.name = item.Name();
    e.kind = item.fileEntry ? static_cast<int>(item.entry.kind) : 0;
    out_->push_back(e);
    return true;
  }
  bool OnItemData(const vsstream::Item&, uint64_t, const char* data, size_t size) override {
    out_->back().data.append(data, size);
    return true;
  }
  bool OnItemEnd(const vsstream::Item&, const vsstream::EndOfItem& end) override {
    out_->back().complete = end.complete;
    return true;
  }

 private:
  std::vector<Entry>* out_;
};

}  // namespace

std::string Client(const std::string& inside) { return std::string(kVmGuid) + "\\C" + inside; }

FileLevelJob::FileLevelJob(const std::string& extraSections) {
  machine_.Reload(Sections(machine_.root(), extraSections), "<value name=\"nDATAMOVERVSWARE\">3</value>");
  MakeVM(machine_.root() + "/snaps/s21/web01");
  MakeVM(machine_.root() + "/snaps/s22/web01");
  fd_ = open(streamPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pipe_.reset(new CPipelayer(fd_));
  reader_ = static_cast<DataReaderVMware*>(plugin_.fileLevelFactory()(pipe_.get(), &stop_, 7));
}

// After Finish the reader and endpoint are null and the descriptor is -1, so nothing is released
// twice.
FileLevelJob::~FileLevelJob() {
  delete reader_;
  pipe_.reset();
  if (fd_ >= 0) close(fd_);
}

std::string FileLevelJob::Volume(int afile) const {
  return machine_.root() + "/snaps/s" + std::to_string(afile) + "/web01/guest/c";
}

// A failed ASSERT returns from Start only; the calling test carries on.
void FileLevelJob::Start(const std::string& list, int openArchiveFile) {
  ASSERT_EQ(0, reader_->Initialize());
  reader_->setShortClientName("sn1");
  reader_->setVSInstanceType(static_cast<VirtualServerInstanceType>(100));
  reader_->setMountType(static_cast<MountType>(1));
  // PreOpenArchiveFile is handed a writable, null-terminated copy, not the caller's const string.
  std::vector<char> text(list.begin(), list.end());
  text.push_back('\0');
  ASSERT_EQ(0, reader_->PreOpenArchiveFile(text.data(), 0UL));
  DMInitParams init;
  init.realmId = 1;
  init.appId = 42;
  init.nField04 = 2;
  init.jobId = 7;
  DMOpenArchiveParams open;
  open.archiveFileId = openArchiveFile;
  open.archiveGroupId = 11;
  open.copyId = 1;
  open.realmId = 1;
  ASSERT_EQ(0, reader_->OpenArchiveFile(init, open));
}

std::string FileLevelJob::List(const std::string& path, int wildcardMode, uint64_t listAsIs) {
  // For "<VM>\C/etc/a" this gives "<VM>\C"; without a slash, find returns npos and the whole path
  // is used.
  std::string volume = path.substr(0, path.find('/'));
  if (reader_->OnSnapSrcPath(volume.c_str()) != 0) return "";
  FSRSnapSrcPath request;
  request.srcPath = path.c_str();
  request.wildcardMode = wildcardMode;
  request.listAsIs = listAsIs;
  std::string collect;
  if (reader_->CreateListOfFilesToRead(request, collect) != 0) return "";
  return collect;
}

int FileLevelJob::Copy(const std::string& path, int wildcardMode) {
  std::string collect = List(path, wildcardMode);
  if (collect.empty()) return -1;
  return reader_->SendFiles(collect.c_str());
}

std::vector<std::string> FileLevelJob::Lines(const std::string& collectFile) const {
  std::vector<std::string> lines;
  std::istringstream in(testsupport::ReadFile(collectFile));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<Entry> FileLevelJob::Finish() {
  reader_->Close();
  delete reader_;
  reader_ = nullptr;
  pipe_->Close(true);
  // The notes must be taken while the endpoint still exists; the reset below destroys it.
  notes_ = pipe_->Notes();
  pipe_.reset();
  close(fd_);
  fd_ = -1;
  std::vector<Entry> entries;
  Collect visitor(&entries);
  std::string error;
  // EXPECT, since ASSERT cannot be used in a function returning a value; entries gathered before a
  // decoding error are still returned.
  EXPECT_TRUE(vsstream::DecodeFile(streamPath(), &visitor, &error)) << error;
  return entries;
}

}  // namespace filelevel
