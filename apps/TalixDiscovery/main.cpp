// The discovery service process.
//
// One instance per user: the name "TalixDiscovery" is registered for the life
// of the process; a second process ends at once with status 0. The first
// starts the main task and its main thread then only waits for SIGINT,
// SIGTERM or SIGHUP, on which it stops the service (intake closed, ORB shut
// down, main task ended and joined, engine threads joined) and exits 0. A
// second signal during the stop ends the process at once. A main task that
// ends by itself ends the process with status 1.
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "MainTask.h"
#include "ServiceNotify.h"
#include "SingleInstanceName.h"
#include "engine/DiscoveryEngine.h"
#include "engine/MallocArenas.h"
#include "logging/LoggerUtils.h"

namespace {
const char* const kInstanceName = "TalixDiscovery";
// How long a stop waits for the service's threads (ms). A generation's two-way
// calls give up after 2500 ms and a stop frees the intake at once, so a stop
// takes less; past this the process ends without its static destructors.
const int kStopTimeoutMs = 4500;
// Step of the wait, in which a second signal is noticed (ms).
const long kStopStepMs = 50;
// How often the main thread looks whether the main task still runs (ms).
const long kMainTaskWatchMs = 250;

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
  DiscoveryEngine::LimitMallocArenas();

  // Every thread started from here on inherits the blocked set, so the
  // signals are only taken by sigwait below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  CSingleInstanceName instanceName(kInstanceName);
  if (!instanceName.Register()) {
    // Another instance serves this user (started by an application's
    // launcher, say). Under systemd, an exit before READY would count as a
    // failed start and be restarted again and again: report ready and done.
    ServiceNotify::Status("another instance serves this user");
    ServiceNotify::Ready();
    return 0;
  }

  // Framework lines on stderr carry their priority for the journal.
  KoLogger::UseJournalPriorities();
  start_main_task(0, nullptr);

  // A main task that ends by itself (no network, a generation that cannot be
  // built) leaves nothing serving: the process then ends with a failure, so
  // that a service manager can start it again.
  const timespec watch{0, kMainTaskWatchMs * 1000000L};
  int exitStatus = 0;
  for (;;) {
    if (sigtimedwait(&signals, nullptr, &watch) > 0) break;
    if (WaitForMainTask(0)) {
      fprintf(stderr, "TalixDiscovery: the discovery service ended; exiting\n");
      exitStatus = 1;
      break;
    }
  }
  RequestDiscoveryStop();

  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopTimeoutMs);
  // Waits for done while watching for a second signal and the deadline; ends
  // the process when either comes first.
  auto awaitStop = [&](const std::function<bool()>& done) {
    const timespec step{0, kStopStepMs * 1000000L};
    while (!done()) {
      const int again = sigtimedwait(&signals, nullptr, &step);
      if (again == SIGINT || again == SIGTERM) {
        fprintf(stderr, "TalixDiscovery: stopping at once\n");
        fflush(stderr);
        _exit(128 + again);
      }
      if (std::chrono::steady_clock::now() > deadline) {
        fprintf(stderr, "TalixDiscovery: the service did not stop in time; exiting anyway\n");
        fflush(stdout);
        fflush(stderr);
        // Threads still run: static destructors must not run under them.
        _exit(1);
      }
    }
  };
  awaitStop([] { return WaitForMainTask(0); });
  // No generation runs any more: the engine's threads end after their running
  // calls (which time out), so that none outlives main.
  std::atomic<bool> engineStopped{false};
  std::thread engineStop([&engineStopped] {
    DiscoveryEngine::StopThreads();
    engineStopped = true;
  });
  awaitStop([&engineStopped] { return engineStopped.load(); });
  engineStop.join();
  fflush(stdout);
  return exitStatus;
}
