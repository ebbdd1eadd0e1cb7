// The local file collection on its own, against the real VM information
// service: how it finds its folder, the end of the collection against other
// errors, and files that change while they are read.
#include <dlfcn.h>
#include <unistd.h>

#include "FcFixture.h"
#include "interfaces/CFileCollection.h"
#include "interfaces/IVMInfo.h"

namespace fctest {
namespace {

class FcCollection : public FcJob {
 protected:
  void SetUp() override {
    WriteVm({"coll", "disk0.raw", "linked"});
    testsupport::WriteFile(vmDir() + "/coll/f", "0123456789");
    testsupport::WriteFile(vmDir() + "/disk0.raw", std::string(4096, 'r'));
    // A link to a folder inside the VM folder: the service mounts the VM
    // (a disk linked out of the folder would fail the whole mount) and
    // calls it a folder disk, and the collection refuses to walk a link.
    testsupport::MakeDirs(vmDir() + "/inner");
    ASSERT_EQ(0, symlink("inner", (vmDir() + "/linked").c_str()));

    std::string path = std::string(VS_BUILD_LIB_DIR) + "/libVMInfo.so";
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, lib) << dlerror();
    create_ = reinterpret_cast<CreateVMInfoObjectByJobIdFn>(dlsym(lib, kCreateVMInfoObjectByJobIdSymbol));
    destroy_ = reinterpret_cast<DeleteVMInfoObjectFn>(dlsym(lib, kDeleteVMInfoObjectSymbol));
    ASSERT_TRUE(create_ && destroy_);
    create_(100, 4711, &service_);
    ASSERT_NE(nullptr, service_);
    ASSERT_NE(0, service_->Init(0));
    MountCtx snap;
    snap.isSnapMount = true;
    snap.archiveFileIds = {7};
    ASSERT_NE(0, service_->MountSnap(snap));
  }
  void TearDown() override {
    if (service_) {
      service_->UnInit(1);
      destroy_(service_);
    }
  }
  CFileCollectionPtr Make(int diskType = 4) {
    CFileCollectionPtr c = CFileCollection::createFileCollectionInstance(static_cast<DiskType_t>(diskType));
    EXPECT_TRUE(c);
    c->SetVMInfo(service_, "web01", kVmGuid);
    return c;
  }

  CreateVMInfoObjectByJobIdFn create_ = nullptr;
  DeleteVMInfoObjectFn destroy_ = nullptr;
  IVMInfo* service_ = nullptr;
};

struct OpenCase {
  int diskType;
  const char* disk;
  const char* text;  // part of the error's text
};

class FcOpenErrors : public FcCollection, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(FcOpenErrors, SayWhatIsWrong) {
  CFileCollectionPtr c = Make(GetParam().diskType);
  c->SetVMDiskGuid(GetParam().disk);
  CZuError error = c->Open(GetParam().disk);
  ASSERT_TRUE(error.IsError());
  EXPECT_NE(std::string::npos, error.Text().find(GetParam().text)) << error.Text();
  EXPECT_NE(std::string::npos, error.Text().find(std::string("[") + GetParam().disk + "]")) << error.Text();
  SFileNode node;
  EXPECT_FALSE(FXErrorUtil::IsVS(c->GetNextNode(node), 1));
}

INSTANTIATE_TEST_SUITE_P(Cases, FcOpenErrors,
                         ::testing::Values(OpenCase{4, "nope", "is not a disk of VM"},
                                           OpenCase{4, "COLL", "is not a disk of VM"},
                                           OpenCase{4, "disk0.raw", "is not a folder disk"},
                                           OpenCase{1, "coll", "disk type 1 is not a folder"},
                                           OpenCase{4, "linked", "is not a folder (a file or a symbolic link)"}));

TEST_F(FcCollection, EndOfCollectionIsItsOwnError) {
  CFileCollectionPtr c = Make();
  SFileNode node;
  CZuError notOpen = c->GetNextNode(node);
  EXPECT_TRUE(notOpen.IsError());
  EXPECT_FALSE(FXErrorUtil::IsVS(notOpen, 1));

  ASSERT_FALSE(c->Open("coll").IsError());
  std::string name;
  EXPECT_FALSE(c->GetCollectionName(name).IsError());
  EXPECT_EQ("coll", name);
  ASSERT_FALSE(c->GetNextNode(node).IsError());
  EXPECT_EQ("f", node.name);
  for (int i = 0; i < 2; ++i) {
    CZuError end = c->GetNextNode(node);
    EXPECT_TRUE(end.IsError());
    EXPECT_TRUE(FXErrorUtil::IsVS(end, 1)) << end.Text();
  }
}

TEST(FcErrorUtil, RecognisesOnlyTheVirtualServerCode) {
  EXPECT_TRUE(FXErrorUtil::IsVS(CZuError(CZuError::kVirtualServer, 1, "end"), 1));
  EXPECT_FALSE(FXErrorUtil::IsVS(CZuError(CZuError::kVirtualServer, 2, "other"), 1));
  EXPECT_FALSE(FXErrorUtil::IsVS(CZuError(CZuError::kSystem, 1, "EPERM"), 1));
  EXPECT_FALSE(FXErrorUtil::IsVS(CZuError(), 1));
}

// Reads the current node from offset 0 in pieces of `piece` until a read of 0.
std::string ReadAll(CFileCollection& c, SFileNode& node, unsigned long piece) {
  std::string all;
  std::string buffer(piece, '\0');
  node.offset = 0;
  for (;;) {
    unsigned long got = 0;
    CZuError error = c.ReadNode(node, &buffer[0], piece, got);
    EXPECT_FALSE(error.IsError()) << error.Text();
    if (error.IsError() || got == 0) return all;
    all.append(buffer.data(), got);
    node.offset += got;
  }
}

TEST_F(FcCollection, FileThatChangesIsReadAsItIsThen) {
  CFileCollectionPtr c = Make();
  ASSERT_FALSE(c->Open("coll").IsError());
  SFileNode node;
  ASSERT_FALSE(c->GetNextNode(node).IsError());
  EXPECT_EQ(10u, node.size);
  std::string grown = "0123456789" + std::string(5000, 'g');
  testsupport::WriteFile(vmDir() + "/coll/f", grown);
  EXPECT_EQ(grown, ReadAll(*c, node, 4096));  // more than the node's size
  testsupport::WriteFile(vmDir() + "/coll/f", "abc");
  EXPECT_EQ("abc", ReadAll(*c, node, 4096));
}

}  // namespace
}  // namespace fctest
