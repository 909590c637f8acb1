// Tells when the host's links or IPv4 addresses change: a thread of its own
// listens to the kernel's rtnetlink link and IPv4 address groups and, once a
// burst of events has been quiet for kSettleMs (or kSettleCapMs after its
// first event, for bursts that never end), calls the owner back. The
// callback learns only that something changed; it reads the new state itself
// (GetLinkAddresses, GetNetworkInformation), so the events' contents are never
// parsed and a lost event (the socket's buffer overflowing) counts as a change.
//
//   idle --event--> pending --quiet kSettleMs, or kSettleCapMs--> callback --> idle
//   any --poll or socket failure--> (log line) reopening: the socket is made
//       again after a pause that doubles from kRetryFirstMs up to kRetryCapMs;
//       once it is open, a change is reported (events may have been lost)
//   any --Stop()--> stopped (thread joined)
#pragma once

#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace KoNetUtils {

class CNetworkChangeWatcher {
 public:
  // How long events must be quiet before the callback runs (ms).
  static constexpr int kSettleMs = 300;
  // The longest a change waits behind a stream of events (ms).
  static constexpr int kSettleCapMs = 2000;
  // Pauses before the socket is made again after a failure (ms).
  static constexpr int kRetryFirstMs = 100;
  static constexpr int kRetryCapMs = 10000;

  // The poll(2) the thread waits with; tests hand in one that fails.
  using tPoll = int (*)(pollfd*, nfds_t, int);

  // Opens the netlink socket and starts the thread; onChange runs on that
  // thread after each settled burst and must not call Stop(). Throws
  // std::runtime_error when the socket cannot be opened or bound.
  explicit CNetworkChangeWatcher(std::function<void()> onChange, tPoll pollFunction = ::poll);
  // Stops and joins the thread, closes the sockets.
  ~CNetworkChangeWatcher();
  CNetworkChangeWatcher(const CNetworkChangeWatcher&) = delete;
  CNetworkChangeWatcher& operator=(const CNetworkChangeWatcher&) = delete;

  // Wakes and joins the thread; no callback runs after it returns.
  // Idempotent; not from the callback.
  void Stop();

 private:
  void run();
  // Closes the socket and opens a new one, pausing before each attempt until
  // one is open (true) or Stop() was called (false).
  bool reopen(int& pauseMs);
  // Waits ms or until Stop(); false when stopping.
  bool pause(int ms);

  std::function<void()> mOnChange;
  tPoll mPoll;
  int mSocket = -1;
  int mWakeFd = -1;
  std::atomic<bool> mStopping{false};
  std::mutex mPauseLock;  // with mPauseCond: the pauses between reopening attempts
  std::condition_variable mPauseCond;
  std::thread mThread;
};

}  // namespace KoNetUtils
