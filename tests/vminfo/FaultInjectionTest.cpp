// sFailOperation makes any named operation fail with a chosen code, so the
// readers' error handling can be reached through the real library.
#include <gtest/gtest.h>

#include <functional>

#include "ServiceFixture.h"

namespace {

using testsupport::CountOf;
using vmtest::Service;
using vmtest::StandardMachine;

// Contexts that the set-up mounts and then hands to each case, so calls that query a VM work on
// one that is really mounted.
struct Mounted {
  MountCtx snap = vmtest::SnapCtx({3});
  MountCtx vm = vmtest::VMCtx(vmtest::kAlphaGuid);
};

// The call returns the service's own result, where 0 means failure and anything else success. The
// code is read separately through GetLastErrorCode.
struct InjectionCase {
  const char* operation;
  int code;
  std::function<int(IVMInfo*, Mounted&)> call;
};

class VMInfoInjection : public ::testing::TestWithParam<InjectionCase> {};

// Runs the set-up without any injection, switches the failure on for one operation, and then
// switches it off again. Since the same call succeeds at the end, the failure in between can only
// come from the setting.
TEST_P(VMInfoInjection, NamedOperationFailsWithItsCode) {
  const InjectionCase& c = GetParam();
  StandardMachine machine;
  Service service;
  ASSERT_NE(nullptr, service.get());
  Mounted state;
  ASSERT_NE(0, service->Init(0));
  ASSERT_NE(0, service->MountSnap(state.snap));
  ASSERT_NE(0, service->MountVM(state.vm));

  // An entry has the form operation:code, such as MountVM:214. It is loaded only now because Init,
  // MountSnap and MountVM are cases themselves and would otherwise fail in the set-up. The service
  // already exists, so it has to notice the changed setting while running.
  machine.Reload(vmtest::VMInfoSection(std::string(c.operation) + ":" + std::to_string(c.code)));
  EXPECT_EQ(0, c.call(service.get(), state));
  // The Init case injects code 0, so a zero code does not prove success; only the return value
  // does.
  EXPECT_EQ(c.code, service->GetLastErrorCode());
  std::string line =
      std::string(c.operation) + " failed: code [" + std::to_string(c.code) + "] injected by sFailOperation";
  // Exactly one line is expected, so the failure must not be logged again further up.
  EXPECT_EQ(1, CountOf(machine.log(), line)) << machine.log();

  // Without the setting the same call succeeds again.
  machine.Reload("");
  EXPECT_NE(0, c.call(service.get(), state)) << c.operation;
}

std::vector<SHostCredentials> NoCredentials() { return {}; }

// The operation name doubles as the test name, so it must be unique and made of letters and
// digits. The codes differ from case to case, including 0 and a negative one, to show that the
// number is passed through unchanged.
INSTANTIATE_TEST_SUITE_P(
    EveryOperation, VMInfoInjection,
    ::testing::Values(InjectionCase{"Init", 0, [](IVMInfo* s, Mounted&) { return s->Init(0); }},
                      InjectionCase{"UnInit", 5, [](IVMInfo* s, Mounted&) { return s->UnInit(1); }},
                      InjectionCase{"Connect", 19,
                                    [](IVMInfo* s, Mounted&) {
                                      auto creds = NoCredentials();
                                      return s->Connect("vc1", "admin", "pw", creds);
                                    }},
                      InjectionCase{"Disconnect", 4, [](IVMInfo* s, Mounted&) { return s->Disconnect(); }},
                      InjectionCase{
                          "SetConnectionPurpose", 12,
                          [](IVMInfo* s, Mounted&) { return s->SetConnectionPurpose("connectForBackupCopy", 0); }},
                      InjectionCase{"MountSnap", 33,
                                    [](IVMInfo* s, Mounted&) {
                                      MountCtx ctx = vmtest::SnapCtx({3});
                                      return s->MountSnap(ctx);
                                    }},
                      InjectionCase{"UnMountSnap", 30,
                                    [](IVMInfo* s, Mounted&) {
                                      MountCtx ctx = vmtest::SnapCtx({3});
                                      return s->UnMountSnap(ctx);
                                    }},
                      InjectionCase{"MountVM", 214,
                                    [](IVMInfo* s, Mounted&) {
                                      // The set-up has mounted only the Alpha VM, so this is a
                                      // first mount once the injection is gone.
                                      MountCtx ctx = vmtest::VMCtx(vmtest::kBetaGuid);
                                      return s->MountVM(ctx);
                                    }},
                      InjectionCase{"UnMountVM", 16,
                                    [](IVMInfo* s, Mounted&) {
                                      // This VM was not mounted by the set-up, and unmounting it
                                      // is still expected to succeed without the injection.
                                      MountCtx ctx = vmtest::VMCtx(vmtest::kBetaGuid);
                                      return s->UnMountVM(ctx);
                                    }},
                      InjectionCase{"GetFullMountInfo", 23,
                                    [](IVMInfo* s, Mounted& m) {
                                      // The queries use the context mounted in the set-up instead
                                      // of making a new one.
                                      std::vector<VMInfoStructs::SMountInfoFull> disks;
                                      return s->GetFullMountInfo(m.vm, disks);
                                    }},
                      InjectionCase{"GetFileMountInfo", 2,
                                    [](IVMInfo* s, Mounted& m) {
                                      std::vector<VMInfoStructs::SMountInfoFile> volumes;
                                      return s->GetFileMountInfo(m.vm, volumes);
                                    }},
                      InjectionCase{"GetActiveDiskCount", -7,
                                    [](IVMInfo* s, Mounted& m) {
                                      int count = 0;
                                      return s->GetActiveDiskCount(m.vm, 3, count);
                                    }}),
    [](const ::testing::TestParamInfo<InjectionCase>& info) { return std::string(info.param.operation); });

TEST(VMInfoInjectionList, CreateZeroYieldsNoObject) {
  // The setting has to be in place before the service is constructed, because creation is the
  // operation that fails here.
  StandardMachine machine(vmtest::VMInfoSection("Create:0"));
  Service service(100, 4711);
  EXPECT_EQ(nullptr, service.get());
  // The request is logged with its arguments even though no object results from it.
  EXPECT_EQ(1, CountOf(machine.log(), "Create instanceType [100] jobId [4711]"));
  EXPECT_EQ(1, CountOf(machine.log(), "Create failed: code [0] injected by sFailOperation")) << machine.log();
}

// Blanks around names, colons and commas are ignored, and each entry applies to its own operation
// only: MountSnap is not listed and succeeds between two injected failures.
TEST(VMInfoInjectionList, ListWithSeveralEntriesAndBlanks) {
  StandardMachine machine(vmtest::VMInfoSection(" MountVM : 23 , Connect:19 "));
  Service service;
  ASSERT_NE(nullptr, service.get());
  EXPECT_NE(0, service->Init(0));
  std::vector<SHostCredentials> creds;
  EXPECT_EQ(0, service->Connect("vc1", "admin", "pw", creds));
  EXPECT_EQ(19, service->GetLastErrorCode());
  MountCtx snap = vmtest::SnapCtx({3});
  EXPECT_NE(0, service->MountSnap(snap));
  MountCtx vm = vmtest::VMCtx(vmtest::kAlphaGuid);
  EXPECT_EQ(0, service->MountVM(vm));
  EXPECT_EQ(23, service->GetLastErrorCode());
}

// The first entry has no code and the second has one that is not a number, so both operations run
// normally. The valid third entry must still take effect, which shows that a bad entry does not
// discard the rest of the list.
TEST(VMInfoInjectionList, MalformedEntriesAreLoggedAndIgnored) {
  StandardMachine machine(vmtest::VMInfoSection("MountSnap,Init:x,MountVM:1"));
  Service service;
  ASSERT_NE(nullptr, service.get());
  EXPECT_NE(0, service->Init(0));
  MountCtx snap = vmtest::SnapCtx({3});
  EXPECT_NE(0, service->MountSnap(snap));
  MountCtx vm = vmtest::VMCtx(vmtest::kAlphaGuid);
  EXPECT_EQ(0, service->MountVM(vm));
  EXPECT_EQ(1, service->GetLastErrorCode());
  // At least one line is required rather than exactly one, so the test does not depend on how
  // often the list is parsed.
  EXPECT_LE(1, CountOf(machine.log(), "sFailOperation entry [MountSnap] ignored")) << machine.log();
}

// One entry differs from MountVM only in case and the other is a prefix of it. Neither may match,
// so the mount succeeds.
TEST(VMInfoInjectionList, OperationNamesMatchExactly) {
  StandardMachine machine(vmtest::VMInfoSection("mountvm:23,MountV:23"));
  Service service;
  ASSERT_NE(nullptr, service.get());
  MountCtx snap = vmtest::SnapCtx({3});
  ASSERT_NE(0, service->MountSnap(snap));
  MountCtx vm = vmtest::VMCtx(vmtest::kAlphaGuid);
  EXPECT_NE(0, service->MountVM(vm));
}

}  // namespace
