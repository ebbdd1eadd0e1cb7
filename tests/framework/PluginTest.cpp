// The built plug-in as the host sees it: loaded with dlopen, exporting only
// its factories and the password string, creating readers that log under
// their own tags.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "TestSupport.h"
#include "interfaces/CPipelayer.h"
#include "interfaces/KyEvent.h"
#include "readers/DataReaderVMware.h"

using testsupport::CountOf;
using testsupport::Plugin;
using testsupport::TestMachine;

namespace {

TEST(PluginExports, OnlyTheFactoriesAndThePasswordStringAreVisible) {
  Plugin plugin;
  ASSERT_NE(nullptr, plugin.handle());
  EXPECT_NE(nullptr, dlsym(plugin.handle(), "m_ProxyDecryptedPassword"));
  // Reader internals stay hidden, whatever their mangled names.
  EXPECT_EQ(nullptr, dlsym(plugin.handle(), "_ZN16DataReaderVSBase10InitializeEv"));
  // These strings spell out class, method and parameter types. If a signature changes, update
  // them: a stale name is not found either, and the check would pass without testing visibility.
  EXPECT_EQ(nullptr, dlsym(plugin.handle(), "_ZN18DataReaderVSExtent13OnSnapSrcPathEP14FSRSnapSrcPath"));
}

struct FactoryCase {
  const char* name;
  // Points to a Plugin accessor, which in turn returns the factory function; hence the two calls
  // in a row where the reader is created.
  Plugin::Factory (Plugin::*factory)() const;
  const char* component;
  const char* deletedLine;
};

TEST(PluginFactories, EachReaderIsCreatedInitializedAndDeleted) {
  const FactoryCase cases[] = {
      {"extent", &Plugin::extentFactory, "DM_VSEXT", "DataReaderVSExtent deleted successfully."},
      {"file collection", &Plugin::fileCollectionFactory, "DM_FS", "DataReaderVSFileCollection deleted successfully."},
      {"file level", &Plugin::fileLevelFactory, "DM_VSVMWARE", "DataReaderVMware deleted successfully."},
  };
  // Declared outside the loop so that the library stays loaded until every reader it made has been
  // deleted.
  Plugin plugin;
  for (const FactoryCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new machine per case, so the base class's deletion line can be counted as exactly one
    // although all three readers write it.
    TestMachine machine;
    int fd = open((machine.root() + "/stream").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    {
      CPipelayer pipe(fd);
      KyEvent stop;
      DataReaderVSBase* reader = ((plugin).*(c.factory))()(&pipe, &stop, 4711);
      ASSERT_NE(nullptr, reader);
      EXPECT_EQ(0, reader->Initialize());
      // Deleting through the base pointer must run both destructors, as the two log lines prove.
      // It happens inside the block, while the pipe and stop event the reader was given still
      // exist.
      delete reader;
    }
    close(fd);
    std::string log = machine.Log(c.component);
    EXPECT_EQ(1, CountOf(log, c.deletedLine)) << log;
    EXPECT_EQ(1, CountOf(log, "DataReaderVSBase deleted successfully."));
    // Every line carries the job id.
    EXPECT_NE(std::string::npos, log.find(" 4711 DataReaderVSBase deleted successfully."));
  }
}

// The factory returns an object even when a pointer is null, so a caller has to ask isValid before
// using it. All three readers share one log, where each null pointer leaves exactly one line and
// the valid reader adds none.
TEST(PluginFactories, FileLevelReaderIsInvalidWithoutItsPointers) {
  TestMachine machine;
  Plugin plugin;
  KyEvent stop;
  int fd = open("/dev/null", O_WRONLY);
  CPipelayer pipe(fd);

  auto* noPipe = static_cast<DataReaderVMware*>(plugin.fileLevelFactory()(nullptr, &stop, 1));
  auto* noStop = static_cast<DataReaderVMware*>(plugin.fileLevelFactory()(&pipe, nullptr, 1));
  auto* valid = static_cast<DataReaderVMware*>(plugin.fileLevelFactory()(&pipe, &stop, 1));
  EXPECT_FALSE(noPipe->isValid());
  EXPECT_FALSE(noStop->isValid());
  EXPECT_TRUE(valid->isValid());
  // The expected result equals the value passed in, true and then false.
  EXPECT_TRUE(valid->EnableReadSecurityOnly(true));
  EXPECT_FALSE(valid->EnableReadSecurityOnly(false));
  delete noPipe;
  delete noStop;
  delete valid;
  close(fd);

  std::string log = machine.Log("DM_VSVMWARE");
  EXPECT_EQ(1, CountOf(log, "Invalid pipelayer pointer passed in."));
  EXPECT_EQ(1, CountOf(log, "Invalid KyEvent pointer passed in."));
}

}  // namespace
