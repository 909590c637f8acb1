#include "SingleInstanceName.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace {
const char* const kOrganisationPrefix = "com.ostrel.";
}

CSingleInstanceName::CSingleInstanceName(const std::string& name)
    : mSocketName(kOrganisationPrefix + name + "." + std::to_string(getuid())) {}

CSingleInstanceName::~CSingleInstanceName() {
  if (mSocket >= 0) close(mSocket);
}

bool CSingleInstanceName::Register() {
  if (mSocket >= 0) return true;
  sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // Abstract namespace: sun_path starts with a zero byte; the name follows.
  if (mSocketName.size() + 1 > sizeof addr.sun_path) return false;
  memcpy(addr.sun_path + 1, mSocketName.data(), mSocketName.size());
  const socklen_t length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + mSocketName.size());

  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), length) != 0) {
    close(fd);
    return false;
  }
  mSocket = fd;
  return true;
}
