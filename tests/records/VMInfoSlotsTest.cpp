// The readers call the service by slot number: every operation must sit at
// its fixed position in the table of virtual operations.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "interfaces/IVMInfo.h"

namespace {

// Itanium C++ ABI: a pointer to a virtual member function holds 1 + the
// operation's byte offset in the table, followed by the this-adjustment.
template <class Pmf>
long SlotOf(Pmf pmf) {
  struct Rep {
    uintptr_t ptr;
    ptrdiff_t adj;
  } rep;
  static_assert(sizeof(Pmf) == sizeof(Rep));
  std::memcpy(&rep, &pmf, sizeof rep);
  EXPECT_EQ(rep.ptr & 1u, 1u) << "not a virtual operation";
  EXPECT_EQ(rep.adj, 0);
  return static_cast<long>((rep.ptr - 1) / sizeof(void*));
}

struct SlotCase {
  const char* name;
  long expected;
  long actual;
};

TEST(VMInfoInterface, OperationsSitAtTheirSlots) {
  const SlotCase cases[] = {
      {"Init", 0, SlotOf(&IVMInfo::Init)},
      {"UnInit", 1, SlotOf(&IVMInfo::UnInit)},
      {"Connect", 3, SlotOf(&IVMInfo::Connect)},
      {"Disconnect", 4, SlotOf(&IVMInfo::Disconnect)},
      {"GetLastErrorCode", 10, SlotOf(&IVMInfo::GetLastErrorCode)},
      {"SetConnectionPurpose", 28, SlotOf(&IVMInfo::SetConnectionPurpose)},
      {"MountVM", 75, SlotOf(&IVMInfo::MountVM)},
      {"UnMountVM", 76, SlotOf(&IVMInfo::UnMountVM)},
      {"GetFileMountInfo", 79, SlotOf(&IVMInfo::GetFileMountInfo)},
      {"GetFullMountInfo", 80, SlotOf(&IVMInfo::GetFullMountInfo)},
      {"GetActiveDiskCount", 138, SlotOf(&IVMInfo::GetActiveDiskCount)},
      {"MountSnap", 147, SlotOf(&IVMInfo::MountSnap)},
      {"UnMountSnap", 148, SlotOf(&IVMInfo::UnMountSnap)},
  };
  for (const SlotCase& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
  // The placeholders around them hold the gaps in order.
  EXPECT_EQ(SlotOf(&IVMInfo::Reserved002), 2);
  EXPECT_EQ(SlotOf(&IVMInfo::Reserved074), 74);
  EXPECT_EQ(SlotOf(&IVMInfo::Reserved146), 146);
}

TEST(VMInfoInterface, ObjectsAreFreedOnlyThroughTheLibrary) {
  static_assert(!std::is_destructible_v<IVMInfo>, "a caller must not delete an IVMInfo");
  static_assert(std::is_same_v<decltype(&CreateVMInfoObjectByJobId), CreateVMInfoObjectByJobIdFn>);
  static_assert(std::is_same_v<decltype(&DeleteVMInfoObject), DeleteVMInfoObjectFn>);
  EXPECT_STREQ(kCreateVMInfoObjectByJobIdSymbol, "CreateVMInfoObjectByJobId");
  EXPECT_STREQ(kDeleteVMInfoObjectSymbol, "DeleteVMInfoObject");
  EXPECT_STREQ(kVMInfoLibraryFile, "libVMInfo.so");
}

}  // namespace
