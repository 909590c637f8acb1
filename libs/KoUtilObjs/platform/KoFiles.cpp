#include "platform/KoFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace KoFiles {
namespace {

std::string failure(const char* step, const std::string& path, int error) {
  return std::string(step) + " " + path + ": " + std::strerror(error);
}

// Writes all of text to fd; 0 or the errno of the failed write.
int writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

std::string WriteFileAtomically(const std::string& path, const std::string& text, mode_t mode) {
  const std::string tmp = path + ".tmp." + std::to_string(::getpid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return failure("cannot create", tmp, errno);
  // The umask may have narrowed the mode at creation, and a stale temporary
  // file keeps the mode it had: set it exactly.
  int error = ::fchmod(fd, mode) != 0 ? errno : 0;
  if (error == 0) error = writeAll(fd, text);
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    ::unlink(tmp.c_str());
    return failure("cannot write", tmp, error);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    error = errno;
    ::unlink(tmp.c_str());
    return failure("cannot rename onto", path, error);
  }
  return "";
}

}  // namespace KoFiles
