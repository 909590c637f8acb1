#include "platform/CLocalName.h"

#include "platform/XdgFolders.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <stddef.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace KoPorting {
namespace {

constexpr const char* kLockSuffix = ".lock";
constexpr mode_t kLockFileMode = 0600;

// Where name lives: a socket file in the runtime folder, else an abstract
// address. length is 0 when the name cannot be made.
struct tAddress {
  sockaddr_un addr{};
  socklen_t length = 0;
  bool inFolder = false;
  std::string path;  // the socket file (in the folder only)
};

// The abstract address of name for this user.
tAddress abstractAddressOf(const std::string& name) {
  tAddress a;
  a.addr.sun_family = AF_UNIX;
  if (name.empty() || name.find('/') != std::string::npos) return a;
  const std::string full = name + "." + std::to_string(::geteuid());
  // sun_path[0] stays 0: the abstract namespace.
  if (full.size() + 1 > sizeof(a.addr.sun_path)) return a;
  std::memcpy(a.addr.sun_path + 1, full.data(), full.size());
  a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + full.size());
  return a;
}

tAddress addressOf(const std::string& name) {
  tAddress a;
  a.addr.sun_family = AF_UNIX;
  if (name.empty() || name.find('/') != std::string::npos) return a;
  const std::string folder = KoXdg::PrivateRuntimeFolder();
  const std::string path = folder.empty() ? std::string() : folder + "/" + name;
  // A folder too deep for a socket address leaves the abstract name, as every
  // process of the user with the same folder finds.
  if (!path.empty() && path.size() + 1 <= sizeof(a.addr.sun_path)) {
    a.path = path;
    std::memcpy(a.addr.sun_path, a.path.c_str(), a.path.size() + 1);
    a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + a.path.size() + 1);
    a.inFolder = true;
    return a;
  }
  return abstractAddressOf(name);
}

const sockaddr* asSockaddr(const tAddress& a) {
  return reinterpret_cast<const sockaddr*>(&a.addr);
}

// The state the kernel gives a listening socket (TCP_LISTEN, also for Unix
// sockets).
constexpr unsigned kListenState = 10;

// The owner of the listening Unix stream socket bound to an abstract address:
// true with uid set (-1 when none listens there) once the kernel's socket
// diagnostics answered; false when they cannot be asked. They name the owner
// without a connection, which would stay queued with a holder that never
// accepts until its listen queue is full and the name can no longer be told.
bool diagnosedListenerUid(const tAddress& a, long& uid) {
  uid = -1;
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return false;
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  query.request.sdiag_family = AF_UNIX;
  query.request.udiag_states = 1u << kListenState;
  query.request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_UID;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &query, sizeof query, 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof query)) {
    ::close(fd);
    return false;
  }
  // The name as the kernel reports it: sun_path, leading zero byte included.
  const std::string wanted(a.addr.sun_path, a.length - offsetof(sockaddr_un, sun_path));
  alignas(nlmsghdr) char buffer[16384];
  bool answered = false;
  bool done = false;
  while (!done) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    int left = static_cast<int>(got);
    // NLMSG_OK compares the header's unsigned length with the signed count.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    for (const nlmsghdr* h = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
#pragma GCC diagnostic pop
      if (h->nlmsg_type == NLMSG_DONE) {
        answered = true;
        done = true;
        break;
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        done = true;
        break;
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      const auto* socketInfo = static_cast<const unix_diag_msg*>(NLMSG_DATA(h));
      if (socketInfo->udiag_type != SOCK_STREAM) continue;
      int attributesLeft = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *socketInfo));
      bool named = false;
      long owner = -1;
      for (const rtattr* attribute = reinterpret_cast<const rtattr*>(socketInfo + 1);
           RTA_OK(attribute, attributesLeft); attribute = RTA_NEXT(attribute, attributesLeft)) {
        const char* data = static_cast<const char*>(RTA_DATA(attribute));
        const std::size_t size = RTA_PAYLOAD(attribute);
        if (attribute->rta_type == UNIX_DIAG_NAME)
          named = wanted.compare(0, std::string::npos, data, size) == 0;
        if (attribute->rta_type == UNIX_DIAG_UID && size >= sizeof(uint32_t)) {
          uint32_t value = 0;
          std::memcpy(&value, data, sizeof value);
          owner = static_cast<long>(value);
        }
      }
      if (named && owner >= 0) uid = owner;
    }
  }
  ::close(fd);
  if (!answered) uid = -1;
  return answered;
}

// The user id of the process listening on an abstract address, or -1 when
// none listens or it cannot be told. Where the socket diagnostics cannot be
// asked, a connection tells it (and stays queued with the holder).
long listenerUid(const tAddress& a) {
  long uid = -1;
  if (diagnosedListenerUid(a, uid)) return uid;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::connect(fd, asSockaddr(a), a.length) == 0) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer)
      uid = static_cast<long>(peer.uid);
  }
  ::close(fd);
  return uid;
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Binds and listens on the abstract address a. Returns the socket, or -1:
// taken (foreignHolder set when the holder belongs to another user), or no
// socket could be made.
int holdAbstract(const tAddress& a, long& foreignHolder) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, asSockaddr(a), a.length) != 0) {
    const bool taken = errno == EADDRINUSE;
    closeFd(fd);
    if (taken) {
      const long holder = listenerUid(a);
      if (holder >= 0 && holder != static_cast<long>(::geteuid())) foreignHolder = holder;
    }
    return -1;
  }
  // Listening makes the holder's credentials readable by testers.
  if (::listen(fd, SOMAXCONN) != 0) closeFd(fd);
  return fd;
}

bool abstractIsRegistered(const tAddress& a) {
  return a.length != 0 && listenerUid(a) == static_cast<long>(::geteuid());
}

}  // namespace

CLocalName::CLocalName(const std::string& name) : mName(name) {}

CLocalName::~CLocalName() {
  Release();
}

bool CLocalName::Register() {
  if (IsHeld()) return true;
  mForeignHolder = -1;
  const tAddress a = addressOf(mName);
  if (a.length == 0) return false;

  if (a.inFolder) {
    mLock = ::open((a.path + kLockSuffix).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                   kLockFileMode);
    if (mLock < 0) return false;
    if (::flock(mLock, LOCK_EX | LOCK_NB) != 0) {
      closeFd(mLock);
      return false;
    }
    // Holding the lock, any socket file there is a left-over of a holder
    // that ended without removing it.
    ::unlink(a.path.c_str());
    mSocket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (mSocket < 0 || ::bind(mSocket, asSockaddr(a), a.length) != 0) {
      closeFd(mSocket);
      closeFd(mLock);
      return false;
    }
    mSocketPath = a.path;
    mOwner = ::getpid();
    // A process of this user that had no runtime folder when it started
    // (started by cron before the user's first login) holds the abstract
    // name: it keeps the name. Another user's listener there changes
    // nothing, the folder's name being private.
    if (abstractIsRegistered(abstractAddressOf(mName))) {
      Release();
      return false;
    }
    return true;
  }

  mSocket = holdAbstract(a, mForeignHolder);
  return mSocket >= 0;
}

void CLocalName::Release() {
  // The socket file goes while the lock is still held, so that it is never
  // a later holder's file that is removed; and only in the process that made
  // it: a forked child's copy closes its descriptors and leaves the file to
  // the holder, which still has the lock and the bound socket.
  if (!mSocketPath.empty() && ::getpid() == mOwner) ::unlink(mSocketPath.c_str());
  mSocketPath.clear();
  closeFd(mSocket);
  closeFd(mLock);
}

bool CLocalName::IsRegistered(const std::string& name) {
  const tAddress a = addressOf(name);
  if (a.length == 0) return false;
  if (!a.inFolder) return abstractIsRegistered(a);
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  bool found = false;
  if (fd >= 0) {
    found = ::connect(fd, asSockaddr(a), a.length) == 0;
    ::close(fd);
  }
  // A holder that started without the folder holds the abstract name only.
  return found || abstractIsRegistered(abstractAddressOf(name));
}

}  // namespace KoPorting
