// The message queue of the engine's dispatcher and of its worker pool.
//
// Each message carries the address of a CPingCommand that the queue's holder
// owns (see ThreadManager.h). A stopped queue must stay stopped while it is
// emptied: ACE's own dequeue refuses a deactivated queue, and activating it
// for the drain would let a ping upcall enqueue a command that then outlives
// the stop into the next run.
#pragma once

#include <ace/Task_T.h>

#include <cstddef>

class CPingCommand;

class CCommandQueue final : public ACE_Message_Queue<ACE_MT_SYNCH> {
 public:
  // Holds capacityCommands command messages; a further enqueue waits.
  explicit CCommandQueue(std::size_t capacityCommands);

  // Destroys every queued command and releases its message, in one hold of
  // the queue's lock, leaving the queue active or deactivated as it was.
  // Returns the number of messages removed. Any thread; the caller holds no
  // lock of the queue.
  std::size_t DropAll();

  // The command whose address a command message carries; null for a message
  // of another size.
  static CPingCommand* CommandOf(const ACE_Message_Block* block);
};
