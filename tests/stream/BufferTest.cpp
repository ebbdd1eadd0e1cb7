// Lent buffers: the granted size follows the setting, and misuse is refused
// without touching the stream.
#include <cstring>

#include "StreamFixture.h"
#include "platform/settings/Settings.h"

using namespace streamtest;

namespace {

// The settings are shared by the whole process, so they are reset after each test, also when an
// ASSERT ended it early; otherwise one test's buffer size would reach the next.
class BufferTest : public ::testing::Test {
 protected:
  void TearDown() override { platform::Settings::Reset(); }

  // An empty value leaves the section out, which stands for a setting that is absent and not one
  // that is blank. The text goes into the XML unescaped, so it must not contain characters such as
  // < or &. A failed ASSERT leaves only this helper, not the calling test.
  static void LoadMaxBuffer(const std::string& value) {
    std::string error;
    std::string xml = "<settings>";
    if (!value.empty()) {
      xml += "<section name=\"Pipeline\"><value name=\"nMaxBufferSize\">" + value + "</value></section>";
    }
    xml += "</settings>";
    ASSERT_TRUE(platform::Settings::LoadFromString(xml, "test", &error)) << error;
  }
};

struct GrantCase {
  const char* setting;  // "" = not set
  unsigned long wanted;
  unsigned long granted;
};

// An absent, zero, negative or non-numeric setting gives 65536. That is a default and not a
// ceiling, since 131072 is granted in full, and "0x100" is read as hexadecimal 256.
TEST_F(BufferTest, GrantIsTheSmallerOfWantedAndTheSetting) {
  const GrantCase cases[] = {
      {"", 100000, 65536},        {"", 100, 100},         {"1000", 4096, 1000},
      {"1000", 500, 500},         {"1000", 1000, 1000},   {"0", 100000, 65536},
      {"-5", 100000, 65536},      {"abc", 100000, 65536}, {"0x100", 4096, 256},
      {"131072", 200000, 131072},
  };
  for (const GrantCase& c : cases) {
    SCOPED_TRACE(std::string("setting '") + c.setting + "' wanted " + std::to_string(c.wanted));
    LoadMaxBuffer(c.setting);
    // Must come after LoadMaxBuffer, and each case needs a new one, or it would keep the size of
    // an earlier case.
    StreamFile f;  // the setting is read at init
    vsArchive& a = f.archive();
    ASSERT_EQ(0, a.sendFileHeader("\\f", c.wanted, 0, false, false, false, 0, 0, 0, 0, false, true, false));
    unsigned long granted = 0;
    void* buffer = nullptr;
    ASSERT_EQ(0, a.allocateBuffer(c.wanted, &granted, &buffer));
    EXPECT_EQ(c.granted, granted);
    ASSERT_NE(nullptr, buffer);
    std::memset(buffer, 'x', granted);  // all of it is usable
    ASSERT_EQ(0, a.writeDataBuffer(buffer, granted));
    ASSERT_EQ(0, a.sendEOF(true, 0));
    EXPECT_EQ(c.granted, f.pipe().Totals().dataBytes);
    EXPECT_TRUE(Check(f.Finish()).itemsOk);
  }
}

TEST_F(BufferTest, SmallSettingSendsAFileInSeveralBuffers) {
  LoadMaxBuffer("300");
  StreamFile f;
  vsArchive& a = f.archive();
  const std::string content(1000, 'q');
  ASSERT_EQ(0, a.sendFileHeader("\\cfg", content.size(), 0, false, false, false, 0, 0, 0, 0, false, true, false));
  size_t sent = 0;
  std::vector<unsigned long> grants;
  // Each turn asks for all that is left: 1000, 700, 400, then 100. The limit of 300 cuts the first
  // three, and the last fits. The write must come before the next request, because a second buffer
  // is refused while one is lent.
  while (sent < content.size()) {
    unsigned long granted = 0;
    void* buffer = nullptr;
    ASSERT_EQ(0, a.allocateBuffer(content.size() - sent, &granted, &buffer));
    grants.push_back(granted);
    std::memcpy(buffer, content.data() + sent, granted);
    ASSERT_EQ(0, a.writeDataBuffer(buffer, granted));
    sent += granted;
  }
  ASSERT_EQ(0, a.sendEOF(true, 0));
  EXPECT_EQ((std::vector<unsigned long>{300, 300, 300, 100}), grants);
  EXPECT_TRUE(Check(f.Finish()).itemsOk);
}

TEST_F(BufferTest, MisuseIsRefusedAndWritesNothing) {
  StreamFile f;
  vsArchive& a = f.archive();
  unsigned long granted = 0;
  void* buffer = nullptr;
  char foreign[16];

  EXPECT_EQ(VSARCHIVE_ERR_ORDER, a.allocateBuffer(10, &granted, &buffer)) << "outside an item";
  EXPECT_EQ(nullptr, buffer);
  EXPECT_EQ(0u, granted);
  // Still outside an item, yet the result is the argument error, so null outputs are detected
  // before the order is.
  EXPECT_EQ(VSARCHIVE_ERR_ARGUMENT, a.allocateBuffer(10, nullptr, &buffer));
  EXPECT_EQ(VSARCHIVE_ERR_ARGUMENT, a.allocateBuffer(10, &granted, nullptr));

  ASSERT_EQ(0, a.sendFileHeader("\\f", 10, 0, false, false, false, 0, 0, 0, 0, false, true, false));
  ASSERT_EQ(0, a.allocateBuffer(10, &granted, &buffer));
  EXPECT_EQ(VSARCHIVE_ERR_ORDER, a.allocateBuffer(10, &granted, &buffer)) << "already lent";
  // Refusing a write does not take the buffer back: it stays lent until freeBuffer below.
  EXPECT_EQ(VSARCHIVE_ERR_ARGUMENT, a.writeDataBuffer(buffer, 11)) << "more than granted";
  EXPECT_EQ(VSARCHIVE_ERR_ARGUMENT, a.writeDataBuffer(foreign, 5)) << "not this writer's buffer";
  EXPECT_EQ(0, a.freeBuffer());
  EXPECT_EQ(VSARCHIVE_ERR_ARGUMENT, a.writeDataBuffer(buffer, 5)) << "returned already";
  EXPECT_EQ(0, a.freeBuffer()) << "nothing lent is not an error";

  // After a free the buffer can be lent again and sent.
  ASSERT_EQ(0, a.allocateBuffer(10, &granted, &buffer));
  std::memset(buffer, 'z', 10);
  ASSERT_EQ(0, a.writeDataBuffer(buffer, 10));
  ASSERT_EQ(0, a.sendEOF(true, 0));
  // Exactly the 10 bytes of the accepted write; the refused writes of 11, 5 and 5 bytes added
  // nothing.
  EXPECT_EQ(10u, f.pipe().Totals().dataBytes);
  EXPECT_TRUE(Check(f.Finish()).itemsOk);
}

// The first item ends with its buffer neither written nor freed. If it still counted as lent, the
// request in the second item would get the order error instead of 0.
TEST_F(BufferTest, EndOfItemReturnsALentBuffer) {
  StreamFile f;
  vsArchive& a = f.archive();
  unsigned long granted = 0;
  void* buffer = nullptr;
  ASSERT_EQ(0, a.sendFileHeader("\\f", 10, 0, false, false, false, 0, 0, 0, 0, false, true, false));
  ASSERT_EQ(0, a.allocateBuffer(10, &granted, &buffer));
  ASSERT_EQ(0, a.sendEOF(false, 0));
  ASSERT_EQ(0, a.sendFileHeader("\\g", 10, 0, false, false, false, 0, 0, 0, 0, false, true, false));
  EXPECT_EQ(0, a.allocateBuffer(10, &granted, &buffer));
  EXPECT_EQ(0, a.freeBuffer());
  EXPECT_EQ(0, a.sendEOF(true, 0));
  EXPECT_TRUE(Check(f.Finish()).itemsOk);
}

}  // namespace
