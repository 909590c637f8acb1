#include "net/CNetworkChangeWatcher.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ace/Log_Msg.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace KoNetUtils {
namespace {

// Datagrams read per wake-up: a storm of events cannot keep the thread in
// its read loop; the rest is read at the next round.
const int kMaxReadsPerWake = 64;
const std::size_t kReceiveBufferBytes = 32768;
// SO_RCVBUF wish (octets): room for the bursts of a link re-created with
// its addresses.
const int kSocketReceiveBytes = 256 * 1024;

// A netlink socket bound to the link and IPv4 address groups; -1 with error
// set when it cannot be made.
int openEventSocket(std::string& error) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) {
    error = std::string("netlink socket: ") + strerror(errno);
    return -1;
  }
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketReceiveBytes, sizeof(kSocketReceiveBytes));
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
    error = std::string("netlink bind: ") + strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

CNetworkChangeWatcher::CNetworkChangeWatcher(std::function<void()> onChange, tPoll pollFunction)
    : mOnChange(std::move(onChange)), mPoll(pollFunction ? pollFunction : ::poll) {
  std::string error;
  mSocket = openEventSocket(error);
  if (mSocket < 0) throw std::runtime_error(error);
  mWakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (mWakeFd < 0) {
    ::close(mSocket);
    throw std::runtime_error("eventfd failed");
  }
  mThread = std::thread([this] { run(); });
}

CNetworkChangeWatcher::~CNetworkChangeWatcher() {
  Stop();
  if (mSocket >= 0) ::close(mSocket);
  ::close(mWakeFd);
}

void CNetworkChangeWatcher::Stop() {
  {
    std::lock_guard<std::mutex> guard(mPauseLock);
    mStopping = true;
  }
  mPauseCond.notify_all();
  const std::uint64_t one = 1;
  ssize_t ignored = ::write(mWakeFd, &one, sizeof(one));
  (void)ignored;
  if (mThread.joinable()) mThread.join();
}

bool CNetworkChangeWatcher::pause(int ms) {
  std::unique_lock<std::mutex> lock(mPauseLock);
  return !mPauseCond.wait_for(lock, std::chrono::milliseconds(ms),
                              [this] { return mStopping.load(); });
}

bool CNetworkChangeWatcher::reopen(int& pauseMs) {
  if (mSocket >= 0) ::close(mSocket);
  mSocket = -1;
  for (;;) {
    if (!pause(pauseMs)) return false;
    pauseMs = std::min(pauseMs * 2, kRetryCapMs);
    std::string error;
    mSocket = openEventSocket(error);
    if (mSocket >= 0) return true;
    ACE_DEBUG((LM_ERROR, "network watcher: %C; trying again in %d ms\n", error.c_str(), pauseMs));
  }
}

void CNetworkChangeWatcher::run() {
  using tClock = std::chrono::steady_clock;
  std::vector<char> buffer(kReceiveBufferBytes);
  bool pending = false;
  tClock::time_point due;
  tClock::time_point firstPending;
  // An event waits for kSettleMs of quiet, but never more than kSettleCapMs
  // after the first one: links that never settle (containers starting one
  // after another, a flapping VPN) must not hide a change of the chosen link.
  const auto note = [&] {
    const auto now = tClock::now();
    if (!pending) firstPending = now;
    pending = true;
    due = std::min(now + std::chrono::milliseconds(kSettleMs),
                   firstPending + std::chrono::milliseconds(kSettleCapMs));
  };
  // A failure must not end the watching for good: the socket is made again,
  // after pauses that grow while the failures go on and start short again
  // once a wait has worked.
  int retryPauseMs = kRetryFirstMs;
  const auto recover = [&](const char* what, int error) {
    ACE_DEBUG((LM_ERROR, "network watcher: %C: %C; listening again in %d ms\n", what,
               strerror(error), retryPauseMs));
    if (!reopen(retryPauseMs)) return false;
    ACE_DEBUG((LM_INFO, "network watcher: listening again\n"));
    note();  // events may have been lost meanwhile
    return true;
  };
  while (!mStopping) {
    int timeoutMs = -1;
    if (pending) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - tClock::now());
      timeoutMs = left.count() > 0 ? int(left.count()) : 0;
    }
    pollfd fds[2] = {{mSocket, POLLIN, 0}, {mWakeFd, POLLIN, 0}};
    if (mPoll(fds, 2, timeoutMs) < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      if (!recover("poll failed", error)) return;
      continue;
    }
    if (mStopping) return;
    if (fds[0].revents & POLLNVAL) {
      if (!recover("the socket is gone", EBADF)) return;
      continue;
    }
    // A hang-up with nothing to read would wake every poll at once.
    int failure = (fds[0].revents & (POLLHUP | POLLIN)) == POLLHUP ? EPIPE : 0;
    if (failure == 0 && (fds[0].revents & (POLLIN | POLLERR))) {
      for (int n = 0; n < kMaxReadsPerWake; ++n) {
        sockaddr_nl from{};
        socklen_t fromLength = sizeof(from);
        const ssize_t got = ::recvfrom(mSocket, buffer.data(), buffer.size(), 0,
                                       reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (got < 0) {
          // ENOBUFS: events were lost; what changed is read afresh anyway.
          if (errno == ENOBUFS) {
            note();
            continue;
          }
          if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) failure = errno;
          break;  // EAGAIN: drained
        }
        if (from.nl_pid != 0) continue;  // only the kernel speaks for the kernel
        note();
      }
    }
    if (failure != 0) {
      if (!recover("reading events failed", failure)) return;
      continue;
    }
    retryPauseMs = kRetryFirstMs;  // this round worked
    if (pending && tClock::now() >= due) {
      pending = false;
      try {
        mOnChange();
      } catch (...) {
        ACE_DEBUG((LM_ERROR, "network watcher: the change handler failed\n"));
      }
    }
  }
}

}  // namespace KoNetUtils
