// Ping intake: the dispatcher thread (CThreadManager) and the pool of ten
// workers (CWorkers) that run the ping processing.
//
//   Ping upcall --AdoptCommand--> [dispatcher queue, 2048 commands]
//       dispatcher thread --> [pool queue, 2048 commands] --> 10 workers --> Do()
//   Ping upcall, a host already copied at the ping's instance --> handled at
//       intake, on the ORB's listener thread (NoteHandledAtIntake; see
//       CRB_Discovery::Ping): no command, no remote call, no wait.
//
// Both queues block the enqueuing thread while full; nothing is dropped for
// lack of room. States of the dispatcher:
//   idle (no thread) --Start--> running --Shutdown--> stopping --> idle
//   running --StopIntake--> stopping (queues refuse at once) --Start--> running
// Running: the dispatcher forwards commands until it takes a stop message, or
// finds mShutdownRequested set at the top of its loop, or its queue fails.
// Stopping: it deactivates the pool's queue, joins the ten workers (each ends
// after its current command), destroys the commands that no worker took, ends.
#pragma once

#include <ace/Task_T.h>
#include <ace/Thread_Mutex.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

class CCommandQueue;
class CPingCommand;
class CThreadManager;

namespace DiscoveryEngine {
// One command message: the address of a CPingCommand (not owned by the block).
constexpr std::size_t kCommandMessageBytes = sizeof(CPingCommand*);
// Each queue holds this many commands; a further enqueue waits.
constexpr std::size_t kQueueCapacityCommands = 2048;
constexpr std::size_t kQueueHighWaterBytes = kCommandMessageBytes * kQueueCapacityCommands;
// Worker threads of the pool.
constexpr int kWorkerThreads = 10;
// Thread flags of every engine thread: a joinable kernel thread.
constexpr long kEngineThreadFlags = THR_NEW_LWP | THR_JOINABLE;
}  // namespace DiscoveryEngine

// The pool of workers. Made and owned by the dispatcher thread, one per run.
class CWorkers : public ACE_Task<ACE_MT_SYNCH> {
 public:
  // owner: the dispatcher, told after every finished command.
  explicit CWorkers(CThreadManager& owner);
  ~CWorkers() override;

  // Worker body: takes command messages until the queue fails, runs and
  // destroys each command. Returns 0. Every exception of a command is caught.
  int svc() override;

  // Destroys the commands still queued (called after the workers have ended).
  void DropQueuedCommands();

 private:
  CThreadManager& mOwner;
  std::unique_ptr<CCommandQueue> mQueue;  // the task's message queue
};

// The dispatcher. One process-wide instance, DiscoveryEngine::sThreadManager.
class CThreadManager : public ACE_Task<ACE_MT_SYNCH> {
 public:
  CThreadManager();
  // Stops the threads if they still run (Shutdown).
  ~CThreadManager() override;

  // Starts the dispatcher thread (which starts the ten workers) unless it is
  // already running; a dispatcher stopped by Shutdown is started afresh, one
  // stopped by StopIntake once its running commands have finished.
  // Returns 0 when started, 1 when already running, -1 on failure.
  int Start();

  // Takes ownership of command and appends it to the dispatcher's queue,
  // waiting while the queue is full. Returns the queue's message count, or -1
  // when the queue refuses it (after Shutdown); the command is then destroyed.
  int AdoptCommand(CPingCommand* command);

  // Stops accepting at once and returns without waiting: every enqueue that
  // waits on a full queue fails (its command is destroyed), and so does every
  // later one until the next Start; the commands not started are destroyed;
  // the dispatcher and the workers end after their current command. Any
  // thread, engine threads included.
  void StopIntake();

  // Stops the dispatcher and the pool and returns when both have ended. Running
  // commands finish; queued commands are destroyed unrun. Never blocks on a full
  // queue. Must not be called from an engine thread.
  void Shutdown();

  // Dispatcher body. Returns 0.
  int svc() override;

  // After StopIntake: waits until the dispatcher and its workers have ended
  // (their running commands with them), at most timeoutMs. True when they
  // have, or none was running. Must not be called from an engine thread.
  bool WaitForStop(long timeoutMs);

  // Throws CORBA::BAD_INV_ORDER, as a call on a shut down ORB would, once a
  // stop has begun (not Accepting()), so that no command still reads a reply
  // when the ORB goes down. Engine code calls it before a remote call whose
  // reply brings object references.
  void ThrowIfStopping() const;

  // True while the engine takes pings: started and no stop begun. A ping may
  // be handled at intake only then. Any thread; takes no lock.
  bool Accepting() const { return !mShutdownRequested.load(std::memory_order_relaxed); }

  // Counts a ping that the listener handled at intake, without a command, as
  // a completed one (CompletedCommands, WaitForCompleted) and in
  // HandledAtIntake. Any thread.
  void NoteHandledAtIntake();

  // Number of pings handled since start of the process: commands run to the
  // end (or ended by an exception) and pings handled at intake. For tests and
  // measurements.
  std::uint64_t CompletedCommands() const;
  // Of those, the pings handled at intake.
  std::uint64_t HandledAtIntake() const;
  // Waits until CompletedCommands() >= count or timeoutMs has passed; returns
  // whether the count was reached.
  bool WaitForCompleted(std::uint64_t count, long timeoutMs);

  // Commands waiting in the dispatcher's queue and in the pool's queue.
  std::size_t QueuedInDispatcher();
  std::size_t QueuedInPool();

 private:
  friend class CWorkers;
  void NoteCommandDone();
  void DropQueuedCommands();
  void setDispatching(bool dispatching);

  std::unique_ptr<CCommandQueue> mQueue;  // the task's message queue
  std::atomic<bool> mShutdownRequested{false};
  ACE_Thread_Mutex mStartLock;  // serialises Start and Shutdown
  std::mutex mPoolLock;
  CWorkers* mPool = nullptr;  // the running pool (guarded by mPoolLock)
  mutable std::mutex mDoneLock;
  std::condition_variable mDoneChanged;
  std::uint64_t mCompleted = 0;  // guarded by mDoneLock
  std::uint64_t mAtIntake = 0;   // guarded by mDoneLock
  bool mDispatching = false;     // from Start to the dispatcher's end; guarded by mDoneLock
};
