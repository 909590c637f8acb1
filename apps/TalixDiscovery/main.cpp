// The discovery service process.
//
// One instance per user: the name "TalixDiscovery" is registered for the life
// of the process; a second process ends at once with status 0. The first
// starts the main task and its main thread then only waits for SIGINT,
// SIGTERM or SIGHUP, on which it stops the service (ORB shut down, main task
// ended) and exits 0.
#include <csignal>
#include <cstdio>

#include "MainTask.h"
#include "SingleInstanceName.h"

namespace {
const char* const kInstanceName = "TalixDiscovery";
// How long a stop waits for the running generation's teardown (ms). A
// generation's two-way calls give up after 2500 ms and the sender stops at
// once, so this is a generous bound.
const int kStopTimeoutMs = 30000;
}  // namespace

int main(int, char**) {
  // Every thread started from here on inherits the blocked set, so the
  // signals are only taken by sigwait below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  CSingleInstanceName instanceName(kInstanceName);
  if (!instanceName.Register()) return 0;

  start_main_task(0, nullptr);

  int received = 0;
  while (sigwait(&signals, &received) != 0) {
  }
  RequestDiscoveryStop();
  if (!WaitForMainTask(kStopTimeoutMs))
    fprintf(stderr, "TalixDiscovery: the service did not stop in time; exiting anyway\n");
  fflush(stdout);
  return 0;
}
