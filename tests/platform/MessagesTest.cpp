// The messages and their decoder, the XML files they are stored in, and
// numbered-placeholder formatting.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ServicesWorld.h"
#include "interfaces/CZuString.h"
#include "interfaces/VirtualServerMessages.h"
#include "interfaces/vsXMLFile.h"

namespace platformtest {
namespace {

const char kVmGuid[] = "421a2b3c-4d5e-6f70-8192-a3b4c5d6e7f8";

TEST(Messages, SnapSrcPathOptionsRoundTrip) {
  VirtualServer::SnapSrcPathOptions options;
  options.incrementalReplication = 1;
  VirtualServer::SnapSrcPathDiskInfo disk;
  disk.diskName = "disk0.vmdk";
  // The angle brackets here and the ampersand in a filter below are XML markup characters, so they
  // survive the round trip only if Encode escapes them and Decode restores them.
  disk.snapDiskName = "snap <0>.vmdk";
  disk.cbtId = "cid-1";
  disk.processed = 1;
  disk.startExtent = -7;
  options.diskInfoList.push_back(disk);
  // push_back stored a copy, so the same variable can be changed for the second disk; the fields
  // not set again, such as cbtId, keep their values. The extents cover a negative number and the
  // largest signed 64-bit one.
  disk.diskName = "disk1.vmdk";
  disk.processed = 0;
  disk.startExtent = 9223372036854775807LL;
  options.diskInfoList.push_back(disk);
  options.diskFilters = {"disk1.vmdk", "a&b"};

  VirtualServer::SnapSrcPathOptions back;
  std::string error;
  ASSERT_TRUE(back.Decode(options.Encode(), &error)) << error;
  EXPECT_EQ(1, back.incrementalReplication);
  ASSERT_EQ(2u, back.diskInfoList.size());
  EXPECT_EQ("snap <0>.vmdk", back.diskInfoList[0].snapDiskName);
  EXPECT_EQ("cid-1", back.diskInfoList[0].cbtId);
  EXPECT_EQ(1, back.diskInfoList[0].processed);
  EXPECT_EQ(-7, back.diskInfoList[0].startExtent);
  EXPECT_EQ("disk1.vmdk", back.diskInfoList[1].diskName);
  EXPECT_EQ(9223372036854775807LL, back.diskInfoList[1].startExtent);
  EXPECT_EQ(options.diskFilters, back.diskFilters);
}

TEST(Messages, AbsentFieldsKeepTheirDefaultsAndUnknownOnesAreIgnored) {
  VirtualServer::SnapSrcPathOptions options;
  // The attribute future and the element later are not part of the message. Accepting them lets a
  // reader take messages that carry additional fields.
  ASSERT_TRUE(
      options.Decode("<SnapSrcPathOptions future=\"1\"><diskInfo diskName=\"d\"/><later/>"
                     "</SnapSrcPathOptions>"));
  EXPECT_EQ(0, options.incrementalReplication);
  ASSERT_EQ(1u, options.diskInfoList.size());
  EXPECT_EQ("", options.diskInfoList[0].cbtId);
  EXPECT_EQ(0, options.diskInfoList[0].processed);
  EXPECT_TRUE(options.diskFilters.empty());
}

TEST(Messages, MalformedOptionsAreRefusedAndLeaveDefaults) {
  // Covers text that is not XML, a wrong root, two roots, and numbers that are words, fractions,
  // empty or too large for 64 bits. The null pointer must be refused like the rest, not read.
  const char* cases[] = {
      "",
      "not xml at all",
      "<SnapSrcPathOptions",
      "<Other/>",
      "<SnapSrcPathOptions incrementalReplication=\"yes\"/>",
      "<SnapSrcPathOptions incrementalReplication=\"99999999999999999999\"/>",
      "<SnapSrcPathOptions><diskInfo diskName=\"d\" processed=\"1.5\"/></SnapSrcPathOptions>",
      "<SnapSrcPathOptions><diskInfo startExtent=\"\"/></SnapSrcPathOptions>",
      "<SnapSrcPathOptions/><SnapSrcPathOptions/>",
      nullptr,
  };
  for (const char* xml : cases) {
    VirtualServer::SnapSrcPathOptions options;
    // Puts in values that are neither defaults nor in the input, so the checks below prove that a
    // failed Decode resets the object instead of leaving the old or half-read content.
    options.incrementalReplication = 5;
    options.diskFilters.push_back("stale");
    std::string error;
    EXPECT_FALSE(options.Decode(xml, &error)) << (xml ? xml : "(null)");
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(0, options.incrementalReplication);
    EXPECT_TRUE(options.diskFilters.empty() && options.diskInfoList.empty());
  }
}

TEST_F(PlatformServicesTest, XmlFilesLoadAndRefuseClearly) {
  world.Load("");
  VirtualServer::VMSnapBackup description;
  description.backups.resize(1);
  description.backups[0].jobId = 5123;
  description.backups[0].datastores.resize(1);
  description.backups[0].datastores[0].name = "ds1";
  VirtualServer::VMInfo vm;
  vm.guid = kVmGuid;
  vm.name = "vm-one";
  // This is the largest unsigned 32-bit value, which a signed 32-bit reader could not hold; the
  // negative number in the next field checks the opposite case.
  vm.clientInfoId = 4294967295u;
  vm.clientInfoNumber = -2;
  vm.clientInfoText = "text";
  description.backups[0].datastores[0].vms.push_back(vm);
  std::string path = world.root() + "/description.xml";
  ASSERT_TRUE(vsXMLFile(path).Save(description));

  VirtualServer::VMSnapBackup back;
  vsXMLFile file(path);
  ASSERT_TRUE(file.Load(back)) << file.lastError();
  ASSERT_EQ(1u, back.backups.size());
  EXPECT_EQ(5123, back.backups[0].jobId);
  EXPECT_EQ("ds1", back.backups[0].datastores[0].name);
  VirtualServer::VMInfo const& got = back.backups[0].datastores[0].vms.at(0);
  EXPECT_EQ(kVmGuid, got.guid);
  EXPECT_EQ(4294967295u, got.clientInfoId);
  EXPECT_EQ(-2, got.clientInfoNumber);
  EXPECT_EQ("text", got.clientInfoText);

  // At this point back still holds the backup loaded above. The failed load must empty it, so that
  // a caller cannot take old content for the missing file's.
  vsXMLFile missing(world.root() + "/nothing.xml");
  EXPECT_FALSE(missing.Load(back));
  EXPECT_NE(std::string::npos, missing.lastError().find("nothing.xml: not a readable file"));
  EXPECT_TRUE(back.backups.empty());

  std::string big = world.root() + "/big.xml";
  int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // Extends the empty file to one byte over the limit without writing data, so the size check can
  // be tested without producing a large document.
  ASSERT_EQ(0, ftruncate(fd, vsXMLFile::kMaxFileSize + 1));
  close(fd);
  vsXMLFile tooBig(big);
  EXPECT_FALSE(tooBig.Load(back));
  EXPECT_NE(std::string::npos, tooBig.lastError().find("larger than")) << tooBig.lastError();

  // The same file object reads its path again at each Load, so it sees the replaced content. The
  // error names the element, the attribute and the rejected text, which locates the bad value.
  testsupport::WriteFile(path, "<VMSnapBackup><backup jobId=\"x\"/></VMSnapBackup>");
  EXPECT_FALSE(file.Load(back));
  EXPECT_NE(std::string::npos, file.lastError().find("<backup> attribute jobId [x]")) << file.lastError();
}

TEST(NumberedPlaceholders, AreReplacedByTheirArgument) {
  // Numbers start at 1, so {0} stays as it is, and so does a number without an argument. {10}
  // means the tenth argument, not the first followed by a zero. Inserted text is not scanned
  // again: the argument {1} comes out as {1}. The number with twenty digits is too large for 64
  // bits and must stay unchanged, not wrap to some valid index.
  struct Case {
    std::string pattern;
    std::vector<std::string> arguments;
    std::string expected;
  } cases[] = {
      {"VM [{1}]", {"vm-one"}, "VM [vm-one]"},
      {"{1}-{2}-{1}", {"a", "b"}, "a-b-a"},
      {"{2} stays", {"a"}, "{2} stays"},
      {"{0} {x} {} {1", {"a"}, "{0} {x} {} {1"},
      {"{10}", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "ten"}, "ten"},
      {"{1}", {"{1}"}, "{1}"},
      {"no placeholder", {"a"}, "no placeholder"},
      {"{99999999999999999999}", {"a"}, "{99999999999999999999}"},
  };
  for (Case const& c : cases) EXPECT_EQ(c.expected, CZuString::Format(c.pattern, c.arguments)) << c.pattern;
}

}  // namespace
}  // namespace platformtest
