/*
 * Wraps file system operations and well-known folder lookups behind paths held as 16-bit units. A
 * path passed to an operation goes through toUtf8 first, and one that does not convert whole makes
 * the operation fail or do nothing. The folder lookups choose a base from the environment or the
 * home folder; those for application data and user configuration also create their folder through
 * makeFolderBelow. Errors are not thrown or described: callers get a bool, or a path whose folder
 * may not have been made.
 */
#include "platform/KoPaths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "platform/KoPorting.h"
#include "platform/XdgFolders.h"

namespace fs = std::filesystem;

namespace KoPaths {
namespace {

const char* const kAppDataFolderName = "Ostrel";
const char* const kUserConfigRelative = "Preferences/Ostrel";
const char* const kDefaultDataDirs = "/usr/local/share";
const char* const kDefaultConfigHomeRelative = ".config";
constexpr mode_t kNewFolderMode = 0777;  // narrowed by the umask

// The path as the file system takes it. False when the path is not valid
// text as a whole (a lone surrogate, say): a helper then fails and touches
// nothing, rather than acting on whatever part of it did convert.
bool toUtf8(const unsigned short* path, std::string& out) {
  // An empty path is refused as well, so no helper acts on one.
  return KoConvertWhole(path, out) && !out.empty();
}

bool isAbsolute(const char* path) {
  return path != nullptr && path[0] == '/';
}

// The home folder, or "/" when none is known.
std::string homeFolder() {
  const std::string home = KoXdg::HomeFolder();
  return home.empty() ? std::string("/") : home;
}

// Keeps a lone "/", which would otherwise become an empty path.
std::string withoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Joins name below base, makes the folder and returns it with a trailing "/".
tString makeFolderBelow(const std::string& base, const char* name) {
  // PathCreateIfNonexistant reports nothing, so the path is returned even when the folder could
  // not be made.
  tString path = PathConcat(tString(withoutTrailingSlash(base)), tString(name));
  PathCreateIfNonexistant(path.c_str());
  path += static_cast<unsigned short>('/');
  return path;
}

}  // namespace

// Builds the path up one component at a time: "/a/b" is handled as "/", "/a", "/a/b". Anything
// that exists on the way but is not a folder is removed and replaced by one. A link to a folder
// counts as a folder, because fs::status follows links.
void PathCreateIfNonexistant(const unsigned short* path) {
  std::string utf8;
  if (!toUtf8(path, utf8)) return;
  const fs::path target(utf8);
  fs::path prefix;
  for (const auto& component : target) {
    prefix /= component;
    // A trailing "/" yields an empty last component, which names no further folder.
    if (component.empty()) continue;
    std::error_code ec;
    const fs::file_status status = fs::status(prefix, ec);
    if (fs::is_directory(status)) continue;
    if (fs::exists(status)) fs::remove(prefix, ec);
    ::mkdir(prefix.c_str(), kNewFolderMode);
  }
}

bool PathCopy(const unsigned short* source, const unsigned short* destination) {
  std::string fromUtf8;
  std::string toUtf8Path;
  if (!toUtf8(source, fromUtf8) || !toUtf8(destination, toUtf8Path)) return false;
  const fs::path from(fromUtf8);
  const fs::path to(toUtf8Path);
  std::error_code ec;
  // symlink_status looks at the link itself, so even a dangling link at the destination blocks the
  // copy.
  if (fs::exists(fs::symlink_status(to, ec))) return false;
  // Links inside the source are copied as links. A failure partway leaves what was already copied.
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  return !ec;
}

bool PathRemove(const unsigned short* path) {
  std::string utf8;
  if (!toUtf8(path, utf8)) return false;
  std::error_code ec;
  const std::uintmax_t removed = fs::remove_all(fs::path(utf8), ec);
  // Removing a path that does not exist counts as failure, since nothing was removed.
  return !ec && removed != 0 && removed != static_cast<std::uintmax_t>(-1);
}

bool PathExists(const unsigned short* path) {
  std::string utf8;
  if (!toUtf8(path, utf8)) return false;
  std::error_code ec;
  // Follows links, so a dangling link does not exist here, though PathCopy treats it as taken.
  return fs::exists(fs::path(utf8), ec);
}

bool CanAccessFile(const unsigned short* path, tAccess access) {
  static const int mode[] = {O_RDONLY, O_WRONLY, O_RDWR};
  // access indexes the mode array, so this check must come first and the array order must match
  // the tAccess values.
  if (access < kA_Read || access > kA_ReadWrite) return false;
  std::string utf8;
  if (!toUtf8(path, utf8)) return false;
  // Never create or truncate; do not block on a FIFO or take a terminal.
  const int fd = ::open(utf8.c_str(), mode[access] | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

tString PathConcat(tString first, tString second) {
  // Drops at most one separator from each side: "a/" and "/b" give "a/b". An empty first part
  // gives "/b", an absolute path.
  if (!first.empty() && (first.back() == '/' || first.back() == '\\')) first.pop_back();
  first += static_cast<unsigned short>('/');
  if (!second.empty() && (second.front() == '/' || second.front() == '\\')) second.erase(0, 1);
  first += second;
  return first;
}

tString PathConcat(tString first, const unsigned short* second) {
  // A null second part counts as empty, so the result is first with a trailing "/".
  return PathConcat(
      std::move(first),
      second ? tString(second, std::char_traits<unsigned short>::length(second)) : tString());
}

tString GetUsersDefaultDirectoryPath() {
  tString path(withoutTrailingSlash(homeFolder()));
  // A home of "/" already ends in the separator; adding another would give "//".
  if (path.size() != 1) path += static_cast<unsigned short>('/');
  return path;
}

tString GetProcessPath() {
  std::string path;
  KoPorting::GetNarrowProcessPath(path);
  return tString(path);
}

tString GetLocalApplicationDataPath() {
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  std::string base = kDefaultDataDirs;
  if (dirs != nullptr) {
    const std::string all(dirs);
    const std::string first = all.substr(0, all.find(':'));
    // Only the first entry is considered: "/opt/share:/usr/share" gives /opt/share. If it is empty
    // or relative the default stays, even when a later entry is absolute.
    if (isAbsolute(first.c_str())) base = first;
  }
  return makeFolderBelow(base, kAppDataFolderName);
}

tString GetUserConfigFilePath() {
  const std::string configHome = KoXdg::ConfigHome();
  const std::string base =
      configHome.empty() ? std::string("/") + kDefaultConfigHomeRelative : configHome;
  // The relative part has two levels; both are created if needed, as is a missing configuration
  // folder above them.
  return makeFolderBelow(base, kUserConfigRelative);
}

}  // namespace KoPaths
