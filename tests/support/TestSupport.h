// Shared test helpers: temporary folders, a fresh settings file per test,
// log and file readers, the secret scan, and the plug-in loader.
#pragma once

#include <string>
#include <vector>

class CPipelayer;
class KyEvent;
class DataReaderVSBase;

namespace testsupport {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);                        // "" when missing
void WriteFile(const std::string& path, const std::string& content);  // creates parent folders
bool Exists(const std::string& path);
void MakeDirs(const std::string& path);
// Every regular file under `dir`, recursively.
std::vector<std::string> ListFiles(const std::string& dir);
// Number of occurrences of `needle` in `haystack`.
int CountOf(const std::string& haystack, const std::string& needle);
// Lines of `text` that contain `needle`.
int Lines(std::string const& text, std::string const& needle);

// A machine for one test: a root folder holding job results, logs, a base
// directory and a settings file that is written and loaded at construction.
// `extraSections` is XML placed inside <settings> after the standard
// sections (Platform, Logging).
class TestMachine {
 public:
  explicit TestMachine(const std::string& extraSections = "", const std::string& loggingValues = "");
  ~TestMachine();

  // Rewrites and reloads the settings with other extra sections.
  void Reload(const std::string& extraSections, const std::string& loggingValues = "");

  const std::string& root() const { return root_.path(); }
  std::string jobResultsDir() const { return root_ / "jobresults"; }  // no trailing '/'
  std::string logDir() const { return root_ / "logs"; }
  std::string settingsPath() const { return root_ / "settings.xml"; }
  // Text of a component's log ("DM_VSEXT" -> logs/DM_VSEXT.log), "" if none.
  std::string Log(const std::string& component) const;
  // The lines of the job events file of `jobId` (in jobResultsDir()).
  std::vector<std::string> JobEvents(long long jobId) const;
  // Asserts (gtest) that `secret` appears in no file under root() except the
  // settings file (which holds only stored forms anyway) and the key file.
  void ExpectSecretNowhere(const std::string& secret) const;

 private:
  TempDir root_;
};

// The built plug-in, loaded with dlopen as the host loads it.
class Plugin {
 public:
  Plugin();   // loads VS_BUILD_LIB_DIR/libVSDataReaders.so; gtest-fails when it cannot
  ~Plugin();  // the library stays loaded (readers may outlive this object)
  // Each factory is called through its own type (readers/Factories.h),
  // behind a common signature.
  typedef DataReaderVSBase* (*Factory)(CPipelayer*, KyEvent*, long long);
  Factory extentFactory() const { return extent_; }
  Factory fileCollectionFactory() const { return fileCollection_; }
  Factory fileLevelFactory() const { return fileLevel_; }
  void* handle() const { return handle_; }

 private:
  void* handle_ = nullptr;
  Factory extent_ = nullptr;
  Factory fileCollection_ = nullptr;
  Factory fileLevel_ = nullptr;
};

}  // namespace testsupport
