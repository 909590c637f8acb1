/*
 * Finds the user's home, configuration and private runtime folders from environment variables,
 * with fallbacks when a variable is unset or unsuitable. ConfigHome builds on HomeFolder. Nothing
 * is cached or created: a changed environment shows at the next call, and an empty string means
 * that no folder was found.
 */
#include "platform/XdgFolders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace KoXdg {
namespace {

const char* const kDefaultConfigHomeRelative = ".config";  // below the home folder
constexpr size_t kPasswdBufferBytes = 16384;

bool isAbsolute(const char* path) {
  return path != nullptr && path[0] == '/';
}

// A folder (not a link to one) of the effective user, closed to group and
// others: no other user can put a name there or remove one.
bool isPrivateFolder(const std::string& path) {
  if (!isAbsolute(path.c_str())) return false;
  struct stat st;
  // lstat does not follow a final symbolic link, so a link fails the folder test.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return st.st_uid == ::geteuid() && (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

}  // namespace

const char* const kRunUserBase = "/run/user";

std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (isAbsolute(home)) return home;
  struct passwd pwd;
  struct passwd* found = nullptr;
  std::vector<char> buffer(kPasswdBufferBytes);
  // The fields of found point into buffer; returning a std::string copies the text before buffer
  // is freed.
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
  // Home "/home/u//" gives "/home/u/.config", and "/" gives "/.config" rather than "//.config".
  return (home == "/" ? std::string() : home) + "/" + kDefaultConfigHomeRelative;
}

std::string PrivateRuntimeFolder() {
  const char* variable = std::getenv("XDG_RUNTIME_DIR");
  if (variable != nullptr && isPrivateFolder(variable)) return variable;
  const std::string perUser = std::string(kRunUserBase) + "/" + std::to_string(::geteuid());
  if (isPrivateFolder(perUser)) return perUser;
  return std::string();
}

}  // namespace KoXdg
