/*
 * Builds a reader from the plug-in's factory over a pipe that writes to a stream file, then
 * forwards open and source-path calls to it. If there is no factory or the factory gives no
 * reader, both calls return -1.
 */
#include "PluginJob.h"

#include <fcntl.h>
#include <unistd.h>

namespace mounting {

PluginJob::PluginJob(World& world, ReaderSetup const& setup) {
  fd_ = open((world.root() + "/stream.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(fd_, 0);
  pipe_ = new CPipelayer(fd_);
  if (!plugin_.extentFactory()) return;
  reader_ = plugin_.extentFactory()(pipe_, world.stopEvent(), setup.jobId);
  EXPECT_NE(nullptr, reader_);
  if (!reader_) return;
  EXPECT_EQ(0, reader_->Initialize());
  reader_->setShortClientName("sn1");
  reader_->setVSInstanceType(static_cast<VirtualServerInstanceType>(setup.instanceType));
  reader_->setMountType(static_cast<MountType>(setup.mountType));
  reader_->setVSBlockLevel(setup.blockLevel);
  if (setup.engine != 0) {
    EXPECT_EQ(0, reader_->SetSnapEngineID(setup.engine));
  }
}

PluginJob::~PluginJob() {
  // The reader goes first because it was given pipe_, which was itself given fd_. As a member,
  // plugin_ is destroyed only after this body.
  Destroy();
  delete pipe_;
  if (fd_ >= 0) close(fd_);
}

void PluginJob::Destroy() {
  delete reader_;
  reader_ = nullptr;
}

int PluginJob::Open(int archiveFileId, long long jobId) {
  if (!reader_) return -1;
  return reader_->OpenArchiveFile(World::Init(jobId), World::Open(archiveFileId));
}

int PluginJob::Request(std::string const& path, std::string const& options) {
  if (!reader_) return -1;
  FSRSnapSrcPath request;
  request.srcPath = path.c_str();
  // Empty options reach the reader as null, not as an empty string.
  request.options = options.empty() ? nullptr : options.c_str();
  return reader_->OnSnapSrcPath(&request);
}

}  // namespace mounting
