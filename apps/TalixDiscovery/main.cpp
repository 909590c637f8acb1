// The discovery service process.
//
// One instance per user: the name "TalixDiscovery" is registered for the life
// of the process; a second process ends at once with status 0. The first
// starts the main task and its main thread then only waits for SIGINT,
// SIGTERM or SIGHUP, on which it stops the service (ORB shut down, main task
// ended) and exits 0.
#include <csignal>
#include <cstdio>
#include <cstring>

#include "MainTask.h"
#include "SingleInstanceName.h"

namespace {
const char* const kInstanceName = "TalixDiscovery";
// How long a stop waits for the running generation's teardown (ms). A
// generation's two-way calls give up after 2500 ms and the sender stops at
// once, so this is a generous bound.
const int kStopTimeoutMs = 30000;

const char* const kUsage =
    "Usage: TalixDiscovery [--help | --version]\n"
    "The Talix discovery service of this user: a trader with the offers of every\n"
    "host of the studio network. It takes no other options; its settings are the\n"
    "user's preferences (see talix-prefs). SIGINT, SIGTERM or SIGHUP stop it.\n";

// The service is configured through the preferences only; these two words
// exist so that a package check or a technician can run it harmlessly.
// Returns the exit status when the arguments end the process, -1 to run.
int handleArguments(int argc, char** argv) {
  if (argc < 2) return -1;
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("TalixDiscovery %s\n", TALIX_VERSION);
    return 0;
  }
  std::fprintf(stderr, "TalixDiscovery: unexpected argument '%s' (try --help)\n", argv[1]);
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  const int argumentsStatus = handleArguments(argc, argv);
  if (argumentsStatus >= 0) return argumentsStatus;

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
