#include "engine/ThreadManager.h"

#include <ace/Guard_T.h>
#include <ace/Message_Block.h>
#include <ace/OS_NS_string.h>
#include <ace/Time_Value.h>
#include <omniORB4/CORBA.h>
#include <omnithread.h>

#include <chrono>
#include <cstring>
#include <memory>

#include "engine/CommandQueue.h"
#include "engine/PingCommand.h"

using namespace DiscoveryEngine;

namespace {

// The command whose address a command message carries.
CPingCommand* commandOf(const ACE_Message_Block* block) {
  return CCommandQueue::CommandOf(block);
}

}  // namespace

// ---------------------------------------------------------------- CWorkers

CWorkers::CWorkers(CThreadManager& owner)
    : mOwner(owner), mQueue(std::make_unique<CCommandQueue>(kQueueCapacityCommands)) {
  msg_queue(mQueue.get());
}

CWorkers::~CWorkers() {
  DropQueuedCommands();
}

void CWorkers::DropQueuedCommands() {
  mQueue->DropAll();
}

int CWorkers::svc() {
  // Known to the ORB's thread library for the whole life of the worker, so
  // that its calls neither make nor drop a per-call thread record.
  omni_thread::ensure_self omniThread;
  for (;;) {
    ACE_Message_Block* block = nullptr;
    if (getq(block) == -1) return 0;  // the queue was deactivated
    if (block->msg_type() == ACE_Message_Block::MB_DATA) {
      std::unique_ptr<CPingCommand> command(commandOf(block));
      if (command) {
        try {
          command->Do();
        } catch (...) {
          // One command's failure stays inside it; the worker goes on.
        }
        command.reset();
        mOwner.NoteCommandDone();
      }
    }
    block->release();
  }
}

// ---------------------------------------------------------- CThreadManager

CThreadManager::CThreadManager() : mQueue(std::make_unique<CCommandQueue>(kQueueCapacityCommands)) {
  msg_queue(mQueue.get());
}

CThreadManager::~CThreadManager() {
  if (thr_count() > 0) Shutdown();
  DropQueuedCommands();
}

int CThreadManager::Start() {
  ACE_Guard<ACE_Thread_Mutex> guard(mStartLock);
  if (thr_count() > 0 && !mShutdownRequested) return 1;
  // Reap a dispatcher that ended on its own (queue failure) or that was told
  // to stop by StopIntake: it ends once its workers' running commands have.
  wait();
  mShutdownRequested = false;
  msg_queue()->activate();
  setDispatching(true);
  if (activate(kEngineThreadFlags, 1) == -1) {
    setDispatching(false);
    return -1;
  }
  return 0;
}

int CThreadManager::AdoptCommand(CPingCommand* command) {
  std::unique_ptr<CPingCommand> owned(command);
  if (!owned) return -1;
  std::unique_ptr<ACE_Message_Block> block(
      new ACE_Message_Block(kCommandMessageBytes, ACE_Message_Block::MB_DATA));
  std::memcpy(block->wr_ptr(), &command, sizeof command);
  block->wr_ptr(sizeof command);
  const int result = putq(block.get());  // waits while the queue is full
  if (result == -1) return -1;           // refused: command and message dropped
  block.release();
  owned.release();
  return result;
}

void CThreadManager::Shutdown() {
  ACE_Guard<ACE_Thread_Mutex> guard(mStartLock);
  mShutdownRequested = true;
  // The stop message wakes a dispatcher waiting on an empty queue. It must not
  // wait itself: with a full queue the dispatcher is busy and sees the flag at
  // the top of its loop, never taking this message.
  std::unique_ptr<ACE_Message_Block> stop(new ACE_Message_Block(0, ACE_Message_Block::MB_HANGUP));
  ACE_Time_Value noWait(ACE_Time_Value::zero);
  if (putq(stop.get(), &noWait) != -1) stop.release();
  wait();
  close(0);
  // Refuse later pings and destroy those that were never dispatched.
  msg_queue()->deactivate();
  DropQueuedCommands();
}

void CThreadManager::StopIntake() {
  mShutdownRequested = true;
  // Deactivating a queue wakes every thread that waits on it, with a failure:
  // the enqueuing upcall (its command is destroyed), the dispatcher's take or
  // its enqueue into the pool, and the idle workers.
  msg_queue()->deactivate();
  {
    std::lock_guard<std::mutex> guard(mPoolLock);
    if (mPool) mPool->msg_queue()->deactivate();
  }
  DropQueuedCommands();
}

void CThreadManager::DropQueuedCommands() {
  // The queue stays deactivated while it is emptied: a ping upcall arriving
  // meanwhile is refused rather than left behind for the next run.
  mQueue->DropAll();
}

int CThreadManager::svc() {
  CWorkers pool(*this);
  {
    std::lock_guard<std::mutex> guard(mPoolLock);
    mPool = &pool;
  }
  pool.activate(kEngineThreadFlags, kWorkerThreads);
  while (!mShutdownRequested) {
    ACE_Message_Block* block = nullptr;
    if (getq(block) == -1) break;  // the queue was deactivated
    if (block->msg_type() == ACE_Message_Block::MB_HANGUP) {
      mShutdownRequested = true;
      block->release();
      break;
    }
    if (pool.putq(block) == -1) {  // waits while the pool's queue is full
      std::unique_ptr<CPingCommand> command(
          block->msg_type() == ACE_Message_Block::MB_DATA ? commandOf(block) : nullptr);
      block->release();
    }
  }
  pool.msg_queue()->deactivate();
  pool.wait();
  {
    std::lock_guard<std::mutex> guard(mPoolLock);
    mPool = nullptr;
  }
  pool.DropQueuedCommands();
  setDispatching(false);
  return 0;
}

void CThreadManager::setDispatching(bool dispatching) {
  {
    std::lock_guard<std::mutex> guard(mDoneLock);
    mDispatching = dispatching;
  }
  mDoneChanged.notify_all();
}

bool CThreadManager::WaitForStop(long timeoutMs) {
  std::unique_lock<std::mutex> guard(mDoneLock);
  return mDoneChanged.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                               [&] { return !mDispatching; });
}

void CThreadManager::ThrowIfStopping() const {
  if (mShutdownRequested)
    throw CORBA::BAD_INV_ORDER(omni::BAD_INV_ORDER_ORBHasShutdown, CORBA::COMPLETED_NO);
}

void CThreadManager::NoteCommandDone() {
  {
    std::lock_guard<std::mutex> guard(mDoneLock);
    ++mCompleted;
  }
  mDoneChanged.notify_all();
}

void CThreadManager::NoteHandledAtIntake() {
  {
    std::lock_guard<std::mutex> guard(mDoneLock);
    ++mCompleted;
    ++mAtIntake;
  }
  mDoneChanged.notify_all();
}

std::uint64_t CThreadManager::HandledAtIntake() const {
  std::lock_guard<std::mutex> guard(mDoneLock);
  return mAtIntake;
}

std::uint64_t CThreadManager::CompletedCommands() const {
  std::lock_guard<std::mutex> guard(mDoneLock);
  return mCompleted;
}

bool CThreadManager::WaitForCompleted(std::uint64_t count, long timeoutMs) {
  std::unique_lock<std::mutex> guard(mDoneLock);
  return mDoneChanged.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                               [&] { return mCompleted >= count; });
}

std::size_t CThreadManager::QueuedInDispatcher() {
  return msg_queue()->message_count();
}

std::size_t CThreadManager::QueuedInPool() {
  std::lock_guard<std::mutex> guard(mPoolLock);
  return mPool ? mPool->msg_queue()->message_count() : 0;
}
