/*
 * Makes temporary folders and points XDG variables at them. CPrivateConfig's member folder exists
 * before its constructor body sets the variables, and its destructor body restores them before
 * that folder is deleted.
 */
#include "support/PrivateConfig.h"

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>

namespace TalixTest {

CTempDir::CTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "talix-test-XXXXXX").string();
  // mkdtemp overwrites the six X's in place, so pattern holds the real path only after this call.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  mPath = pattern;
}

CTempDir::~CTempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(mPath, ignored);
}

CPrivateConfig::CPrivateConfig(unsigned which) {
  const std::pair<tXdgFolder, const char*> variables[] = {{kConfigHome, "XDG_CONFIG_HOME"},
                                                          {kConfigDirs, "XDG_CONFIG_DIRS"},
                                                          {kRuntimeDir, "XDG_RUNTIME_DIR"}};
  for (const auto& [bit, name] : variables) {
    if (!(which & bit)) continue;
    const char* earlier = ::getenv(name);
    // The value is copied because the setenv below may invalidate getenv's pointer; nullopt keeps
    // "was unset" distinct from "was empty".
    mEarlier.emplace_back(name, earlier ? std::optional<std::string>(earlier) : std::nullopt);
    ::setenv(name, dir().c_str(), 1);
  }
}

CPrivateConfig::~CPrivateConfig() {
  for (const auto& [name, earlier] : mEarlier) {
    if (earlier)
      ::setenv(name, earlier->c_str(), 1);
    else
      ::unsetenv(name);
  }
}

const std::string& UsePrivateConfig(unsigned which) {
  static std::map<unsigned, std::unique_ptr<CPrivateConfig>> folders;
  std::unique_ptr<CPrivateConfig>& folder = folders[which];
  // Folders are keyed by the exact mask: asking for 1 and then 3 makes a second folder and
  // repoints XDG_CONFIG_HOME to it.
  if (!folder) folder = std::make_unique<CPrivateConfig>(which);
  return folder->dir();
}

}  // namespace TalixTest
