// Named barrier on abstract Unix socket names.
//
// A name is registered by binding a datagram socket to the abstract address
// "<name>.<uid>": the kernel refuses a second bind of the same address, and the
// address is released when the socket is closed, also when its process ends.
// A waiter tests a name by connecting a datagram socket to it, which succeeds
// exactly while the name is bound; nothing is sent and nothing queues up.
//
//   owner:   constructed -> owns "<name>_unique" -> Lower: binds "<name>"
//                                                 -> Raise: closes "<name>"
//   waiter:  connect("<name>") succeeds  <=>  the barrier is lowered
#include <errno.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "platform/KoPorting.h"

namespace KoPorting {
namespace {

const char* const kOwnershipSuffix = "_unique";

// Fills addr with the abstract address of name for the current user; returns
// the address length, or 0 when the name does not fit.
socklen_t abstractAddress(const std::string& name, sockaddr_un& addr) {
  const std::string full = name + "." + std::to_string(::getuid());
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  // sun_path[0] stays 0: the abstract namespace.
  if (full.size() + 1 > sizeof(addr.sun_path)) return 0;
  std::memcpy(addr.sun_path + 1, full.data(), full.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + full.size());
}

// A socket bound to name, or -1 when the name is taken or cannot be made.
int registerName(const std::string& name) {
  sockaddr_un addr;
  const socklen_t length = abstractAddress(name, addr);
  if (length == 0) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void releaseName(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// True when some process holds name registered.
bool nameIsRegistered(const std::string& name) {
  sockaddr_un addr;
  const socklen_t length = abstractAddress(name, addr);
  if (length == 0) return false;
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool found = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), length) == 0;
  ::close(fd);
  return found;
}

}  // namespace

CBarrier::CBarrier(const std::string& name, bool raised)
    : mBarrierName(name), mUniqueName(name + kOwnershipSuffix) {
  mUniquePort = registerName(mUniqueName);
  if (raised) {
    Raise();
  } else {
    Lower();
  }
}

CBarrier::~CBarrier() {
  Raise();
  releaseName(mBarrierPort);
  releaseName(mUniquePort);
}

CBarrier* CBarrier::Create(const std::string& name, bool raised) {
  std::unique_ptr<CBarrier> barrier(new CBarrier(name, raised));
  if (barrier->AlreadyExists()) return nullptr;
  return barrier.release();
}

bool CBarrier::Raise() {
  if (!AlreadyExists()) releaseName(mBarrierPort);
  return IsRaised();
}

bool CBarrier::Lower() {
  if (!AlreadyExists() && mBarrierPort < 0) mBarrierPort = registerName(mBarrierName);
  return IsLowered();
}

bool CBarrier::IsRaised() const {
  return mBarrierPort < 0;
}

bool CBarrier::IsLowered() const {
  return mBarrierPort >= 0;
}

bool CBarrier::AlreadyExists() const {
  return mUniquePort < 0;
}

CBarrierWaiter::CBarrierWaiter(const std::string& name, int intervalMs, int maxAttempts)
    : mBarrierName(name), mIntervalMs(intervalMs), mMaxAttempts(maxAttempts) {}

int CBarrierWaiter::Wait() {
  int attempts = 0;
  for (;;) {
    ++attempts;
    if (nameIsRegistered(mBarrierName)) break;
    if (mMaxAttempts != -1 && attempts >= mMaxAttempts) break;
    Sleep(mIntervalMs);
  }
  return attempts;
}

std::string CBarrierWaiter::CopyBarrierName() const {
  return mBarrierName;
}

}  // namespace KoPorting
