/*
 * Gives each test its own disposable machine and reaches the plug-in's factories at run time. A
 * TestMachine creates its folders inside a TempDir, writes settings that point into it and loads
 * them through the static platform::Settings, so the settings loaded last are the ones in force.
 * Logs, job events and the secret scan then work on whatever files appeared below that root.
 * Plugin looks its three factories up by name into g_factorySymbols, and the CallFactory wrappers
 * read them from there at each call.
 */
#include "TestSupport.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/settings/Settings.h"
#include "readers/DataReaderVMware.h"
#include "readers/DataReaderVSExtent.h"
#include "readers/DataReaderVSFileCollection.h"
#include "readers/Factories.h"

namespace fs = std::filesystem;

namespace testsupport {

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/vstest-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, NUL-terminated copy; the
  // finished name is read back from the same buffer.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) {
    ADD_FAILURE() << "mkdtemp failed for " << pattern;
    path_ = pattern;
    return;
  }
  path_ = buf.data();
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  fs::path p(path);
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

bool Exists(const std::string& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling symlink counts as existing.
  return fs::exists(fs::symlink_status(path, ec));
}

void MakeDirs(const std::string& path) { fs::create_directories(path); }

std::vector<std::string> ListFiles(const std::string& dir) {
  std::vector<std::string> files;
  std::error_code ec;
  // An error ends the walk without throwing, and the files found so far are returned; a missing
  // folder gives an empty list.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) files.push_back(it->path().string());
  }
  return files;
}

int CountOf(const std::string& haystack, const std::string& needle) {
  if (needle.empty()) return 0;
  int n = 0;
  // The search resumes after the whole match, so overlapping matches are not counted: "aa" occurs
  // once in "aaa".
  for (std::string::size_type pos = haystack.find(needle); pos != std::string::npos;
       pos = haystack.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

int Lines(std::string const& text, std::string const& needle) {
  int count = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) ++count;
  }
  return count;
}

TestMachine::TestMachine(const std::string& extraSections, const std::string& loggingValues) {
  MakeDirs(jobResultsDir());
  MakeDirs(root_ / "base");
  Reload(extraSections, loggingValues);
}

// This runs before root_ is destroyed, so the settings are reset while the folders they name still
// exist.
TestMachine::~TestMachine() { platform::Settings::Reset(); }

void TestMachine::Reload(const std::string& extraSections, const std::string& loggingValues) {
  std::ostringstream xml;
  xml << "<settings>\n"
      << "  <section name=\"Platform\">\n"
      << "    <value name=\"sPhysicalMachineName\">sn1</value>\n"
      << "    <value name=\"sJobResultsDir\">" << jobResultsDir() << "</value>\n"
      << "    <value name=\"sBaseDir\">" << (root_ / "base") << "</value>\n"
      << "    <value name=\"sRealmServerHostName\">mgmt.example</value>\n"
      << "  </section>\n"
      << "  <section name=\"Logging\">\n"
      << "    <value name=\"sLogDir\">" << logDir() << "</value>\n"
      << loggingValues << "  </section>\n"
      << extraSections << "\n</settings>\n";
  WriteFile(settingsPath(), xml.str());
  std::string error;
  // A failed ASSERT returns from Reload alone; a constructor that called it still completes, with
  // the failure recorded.
  ASSERT_TRUE(platform::Settings::Load(settingsPath(), &error)) << error;
}

std::string TestMachine::Log(const std::string& component) const {
  return ReadFile(logDir() + "/" + component + ".log");
}

std::vector<std::string> TestMachine::JobEvents(long long jobId) const {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(jobResultsDir() + "/JobEvents_" + std::to_string(jobId) + ".txt"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void TestMachine::ExpectSecretNowhere(const std::string& secret) const {
  // An empty string is found at position 0 of any text, so it would make every scanned file fail.
  ASSERT_FALSE(secret.empty());
  for (const std::string& file : ListFiles(root())) {
    if (file == settingsPath()) continue;
    EXPECT_EQ(std::string::npos, ReadFile(file).find(secret)) << "secret found in " << file;
  }
}

namespace {

// The symbols of the one plug-in a test process loads.
void* g_factorySymbols[3] = {nullptr, nullptr, nullptr};

// A plain function pointer carries no state, so the symbol's index is a template argument: each
// factory gets its own wrapper, which casts the symbol back to its declared type before calling
// it.
template <class FactoryFn, int kIndex>
DataReaderVSBase* CallFactory(CPipelayer* pipe, KyEvent* stop, long long jobId) {
  return reinterpret_cast<FactoryFn*>(g_factorySymbols[kIndex])(pipe, stop, jobId);
}

}  // namespace

Plugin::Plugin() {
  std::string path = std::string(VS_BUILD_LIB_DIR) + "/libVSDataReaders.so";
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    ADD_FAILURE() << "dlopen " << path << ": " << dlerror();
    return;
  }
  const char* const names[3] = {"CreateDataReaderVSExtent", "CreateDataReaderVSFileCollection",
                                "CreateDataReaderVMware"};
  for (int i = 0; i < 3; ++i) {
    g_factorySymbols[i] = dlsym(handle_, names[i]);
    EXPECT_NE(nullptr, g_factorySymbols[i]) << names[i];
  }
  // A wrapper is handed out just for a symbol that was found; otherwise the factory stays null and
  // a test can check for that.
  if (g_factorySymbols[0]) extent_ = &CallFactory<decltype(CreateDataReaderVSExtent), 0>;
  if (g_factorySymbols[1]) fileCollection_ = &CallFactory<decltype(CreateDataReaderVSFileCollection), 1>;
  if (g_factorySymbols[2]) fileLevel_ = &CallFactory<decltype(CreateDataReaderVMware), 2>;
}

Plugin::~Plugin() {}

}  // namespace testsupport
