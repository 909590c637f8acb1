/*
 * Builds a signal mask, blocks it in the calling thread and then takes arriving signals
 * synchronously with sigwait or sigtimedwait, so no handler has to run. Blocking must come before
 * either wait.
 */
#include "ToolSignals.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>

namespace TalixTools {
namespace {

// Monotonic, so that setting the wall clock neither stretches nor cuts a wait.
long long nowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

sigset_t SignalSet(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : signals) sigaddset(&set, sig);
  return set;
}

void BlockSignals(const sigset_t& set) {
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int WaitForSignal(const sigset_t& set) {
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return sig;
}

bool SignalWithin(const sigset_t& set, long long waitMs) {
  // sigtimedwait also returns early for a signal outside the set (EINTR):
  // the wait goes on until the deadline.
  const long long until = nowMs() + waitMs;
  for (;;) {
    const long long leftMs = until - nowMs();
    if (leftMs <= 0) return false;
    // With 1500 ms left this is 1 s and 500000000 ns; tv_nsec must stay below one second.
    const timespec left{static_cast<time_t>(leftMs / 1000),
                        static_cast<long>(leftMs % 1000) * 1000000L};
    if (sigtimedwait(&set, nullptr, &left) >= 0) return true;
    if (errno == EAGAIN) return false;
  }
}

}  // namespace TalixTools
