// Tells when the host's links or IPv4 addresses change: a thread of its own
// listens to the kernel's rtnetlink link and IPv4 address groups and, once a
// burst of events has been quiet for kSettleMs (or kSettleCapMs after its
// first event, for bursts that never end), calls the owner back. The
// callback learns only that something changed; it reads the new state itself
// (GetLinkAddresses, GetNetworkInformation), so the events' contents are never
// parsed and a lost event (the socket's buffer overflowing) counts as a change.
//
//   idle --event--> pending --quiet kSettleMs, or kSettleCapMs--> callback --> idle
//   any --Stop()--> stopped (thread joined)
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace KoNetUtils {

class CNetworkChangeWatcher {
 public:
  // How long events must be quiet before the callback runs (ms).
  static constexpr int kSettleMs = 300;
  // The longest a change waits behind a stream of events (ms).
  static constexpr int kSettleCapMs = 2000;

  // Opens the netlink socket and starts the thread; onChange runs on that
  // thread after each settled burst and must not call Stop(). Throws
  // std::runtime_error when the socket cannot be opened or bound.
  explicit CNetworkChangeWatcher(std::function<void()> onChange);
  // Stops and joins the thread, closes the sockets.
  ~CNetworkChangeWatcher();
  CNetworkChangeWatcher(const CNetworkChangeWatcher&) = delete;
  CNetworkChangeWatcher& operator=(const CNetworkChangeWatcher&) = delete;

  // Wakes and joins the thread; no callback runs after it returns.
  // Idempotent; not from the callback.
  void Stop();

 private:
  void run();

  std::function<void()> mOnChange;
  int mSocket = -1;
  int mWakeFd = -1;
  std::atomic<bool> mStopping{false};
  std::thread mThread;
};

}  // namespace KoNetUtils
