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

}  // namespace

CNetworkChangeWatcher::CNetworkChangeWatcher(std::function<void()> onChange)
    : mOnChange(std::move(onChange)) {
  mSocket = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (mSocket < 0) throw std::runtime_error(std::string("netlink socket: ") + strerror(errno));
  ::setsockopt(mSocket, SOL_SOCKET, SO_RCVBUF, &kSocketReceiveBytes, sizeof(kSocketReceiveBytes));
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
  if (::bind(mSocket, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
    const int error = errno;
    ::close(mSocket);
    throw std::runtime_error(std::string("netlink bind: ") + strerror(error));
  }
  mWakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (mWakeFd < 0) {
    ::close(mSocket);
    throw std::runtime_error("eventfd failed");
  }
  mThread = std::thread([this] { run(); });
}

CNetworkChangeWatcher::~CNetworkChangeWatcher() {
  Stop();
  ::close(mSocket);
  ::close(mWakeFd);
}

void CNetworkChangeWatcher::Stop() {
  mStopping = true;
  const std::uint64_t one = 1;
  ssize_t ignored = ::write(mWakeFd, &one, sizeof(one));
  (void)ignored;
  if (mThread.joinable()) mThread.join();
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
  while (!mStopping) {
    int timeoutMs = -1;
    if (pending) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - tClock::now());
      timeoutMs = left.count() > 0 ? int(left.count()) : 0;
    }
    pollfd fds[2] = {{mSocket, POLLIN, 0}, {mWakeFd, POLLIN, 0}};
    if (::poll(fds, 2, timeoutMs) < 0 && errno != EINTR) {
      ACE_DEBUG((LM_ERROR, "network watcher: poll failed: %C\n", strerror(errno)));
      return;
    }
    if (mStopping) return;
    if (fds[0].revents & (POLLIN | POLLERR)) {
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
          break;  // EAGAIN: drained
        }
        if (from.nl_pid != 0) continue;  // only the kernel speaks for the kernel
        note();
      }
    }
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
