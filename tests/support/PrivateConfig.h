// Private preferences and runtime folders, so that a test and the programs it starts never
// touch the user's real preferences or local names.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace TalixTest {

// The XDG variables a private folder stands in for (bits).
enum tXdgFolder : unsigned {
  kConfigHome = 1,  // XDG_CONFIG_HOME: the user's preferences
  kConfigDirs = 2,  // XDG_CONFIG_DIRS: the all-users' preferences
  kRuntimeDir = 4,  // XDG_RUNTIME_DIR: barrier and instance names
  kAllFolders = kConfigHome | kConfigDirs | kRuntimeDir,
};

// A fresh temporary folder (mode 0700), removed with its contents on destruction.
class CTempDir {
 public:
  CTempDir();
  ~CTempDir();
  CTempDir(const CTempDir&) = delete;
  CTempDir& operator=(const CTempDir&) = delete;
  const std::string& path() const { return mPath; }

 private:
  std::string mPath;
};

// A fresh folder (mode 0700, as a runtime folder must be) that the variables in `which` point
// at while the object lives; on destruction they get their earlier values back and the folder
// is removed with its contents. Make it before anything reads the preferences. Throws
// std::runtime_error when no folder can be made.
class CPrivateConfig {
 public:
  explicit CPrivateConfig(unsigned which = kConfigHome);
  ~CPrivateConfig();
  CPrivateConfig(const CPrivateConfig&) = delete;
  CPrivateConfig& operator=(const CPrivateConfig&) = delete;
  const std::string& dir() const { return mDir.path(); }

 private:
  CTempDir mDir;
  std::vector<std::pair<const char*, std::optional<std::string>>> mEarlier;  // variable, value
};

// The same for the rest of the process: the first call for a set of variables makes the
// folder, later calls return it; it is removed at exit.
const std::string& UsePrivateConfig(unsigned which = kConfigHome);

}  // namespace TalixTest
