#include "platform/XdgFolders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace KoXdg {
namespace {

const char* const kDefaultConfigHomeRelative = ".config";  // below the home folder
constexpr size_t kPasswdBufferBytes = 16384;

bool isAbsolute(const char* path) {
  return path != nullptr && path[0] == '/';
}

}  // namespace

std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (isAbsolute(home)) return home;
  struct passwd pwd;
  struct passwd* found = nullptr;
  std::vector<char> buffer(kPasswdBufferBytes);
  if (getpwuid_r(geteuid(), &pwd, buffer.data(), buffer.size(), &found) == 0 && found &&
      isAbsolute(found->pw_dir)) {
    return found->pw_dir;
  }
  return std::string();
}

std::string ConfigHome() {
  const char* configHome = std::getenv("XDG_CONFIG_HOME");
  if (isAbsolute(configHome)) return configHome;
  std::string home = HomeFolder();
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  if (home.empty()) return home;
  return (home == "/" ? std::string() : home) + "/" + kDefaultConfigHomeRelative;
}

}  // namespace KoXdg
