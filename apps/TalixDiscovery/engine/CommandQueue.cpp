#include "engine/CommandQueue.h"

#include <ace/Guard_T.h>
#include <ace/Message_Block.h>
#include <ace/Thread_Mutex.h>

#include <cstring>
#include <memory>
#include <vector>

#include "engine/PingCommand.h"

CCommandQueue::CCommandQueue(std::size_t capacityCommands) {
  const std::size_t bytes = sizeof(CPingCommand*) * capacityCommands;
  high_water_mark(bytes);
  low_water_mark(bytes);
}

std::size_t CCommandQueue::DropAll() {
  std::vector<ACE_Message_Block*> taken;
  {
    ACE_GUARD_RETURN(ACE_Thread_Mutex, guard, lock_, 0);
    taken.reserve(cur_count_);
    ACE_Message_Block* block = nullptr;
    // Bounded by the queue's own count: every round takes one message out.
    while (!is_empty_i() && dequeue_head_i(block) != -1) taken.push_back(block);
  }
  // Commands are destroyed outside the queue's lock: each releases a remote
  // reference.
  for (ACE_Message_Block* block : taken) {
    std::unique_ptr<CPingCommand> command(
        block->msg_type() == ACE_Message_Block::MB_DATA ? CommandOf(block) : nullptr);
    block->release();
  }
  return taken.size();
}

CPingCommand* CCommandQueue::CommandOf(const ACE_Message_Block* block) {
  CPingCommand* command = nullptr;
  if (block->length() == sizeof command) std::memcpy(&command, block->rd_ptr(), sizeof command);
  return command;
}
