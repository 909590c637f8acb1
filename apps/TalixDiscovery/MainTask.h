// The main task: the thread that carries the discovery service, and the main
// sequence it runs.
//
// Main sequence:
//
//   inventory (wired) --failure--> notice, return
//        |
//   restore the multicast interface; follow its link's address (CAddressFollower)
//        |
//   +-> wait for an address on the chosen link (status line; the watchdog
//   |   stays content: waiting for a network is a known state)
//   |-> generation: CDiscoveryORB -> InitServant -> service types -> listener
//   |      -> WaitUntilReady -> network logging -> sender -> lower barrier
//   |      -> ready (service manager) -> supervise (every 9999 ms, or half the
//   |         service manager's watchdog timeout: is the event loop still
//   |         running, does the trader answer? status and watchdog reported;
//   |         the end of the event loop and address events wake it at once;
//   |         a new address or index of the chosen link ends the generation)
//   |      -> teardown: sender, listener, CDiscoveryORB
//   +------ next generation, unless the process asked to stop; no sooner
//           than kGenerationSpacingMs (1 s) after the previous one started
//
// Restarts never overlap and do not follow the network's rate: a
// ForceShutdown that arrives while a generation starts is held and done once
// the start is over (any number of them count as one), and one that arrives
// between two generations finds no servant to deliver it to. So a storm of
// them rebuilds the service at most once a second, and a single one is still
// followed by a restart within a second.
//
// A stop request (not a restart) first multicasts the host's leaving notice.
// DiscoveryORB.h has the stop sequence and who may start it from where.
//
// An ORB shut down while its generation starts (a ForceShutdown that lands
// early) ends that generation like any other shutdown, and the next one is
// built; only a stop request ends the loop.
//
// The process's main thread only waits for signals; RequestDiscoveryStop()
// ends the sequence after the current generation's teardown.
#pragma once

#include <ace/Task.h>

// Supervision period of the running generation (ms).
constexpr int kSupervisePeriodMs = 9999;
// Name of the process-wide mutex the main task creates.
constexpr const char* kMutexName = "TalixDiscoveryMutex";
// Notice composed when the network cannot be read.
constexpr const char* kNoNetworkNotice =
    "TALIX Discovery Service can not access the network and will now exit.\n\n"
    "Please check your network settings and connections";

class MainTask : public ACE_Task_Base {
 public:
  // The arguments carry nothing for the service and are not used.
  MainTask(int argc, char** argv);
  // The frame: process mutex, main sequence inside a catch-all, exit path
  // (barrier lowered, exit record). Returns 0.
  int svc() override;
};

// Creates the discovery barrier, raised, and builds the one MainTask on the
// first call and starts its thread. Call once the process holds the
// single-instance name.
void start_main_task(int argc, char** argv);

// The main sequence. Returns when the inventory cannot be read, the listener
// thread cannot be started, or a stop was requested; exceptions of a
// generation's construction pass to the caller.
void RunDiscoveryMainSequence();

// Asks the main sequence to end: wakes the main task, which stops the running
// generation with tStopMode::kLeaveNetwork (DiscoveryORB.h), tears it down
// and builds no further one. Any thread, the signal thread above all; takes
// the stop lock briefly and returns at once.
void RequestDiscoveryStop();

// Waits until the main task's thread has ended, at most timeoutMs, and joins
// it. True when it has ended (or was never started).
bool WaitForMainTask(int timeoutMs);
