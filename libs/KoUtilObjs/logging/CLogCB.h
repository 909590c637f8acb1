// The framework log callback that feeds ACE_Log_Msg records into the network log.
#pragma once

#include <ace/Log_Msg_Callback.h>

class ACE_Log_Record;

// Installed by KoLogger::InitLogging on the initialising thread's ACE_Log_Msg; owned by the log
// facility (destroyed by StopLogging). log() runs on the thread that raised the record, inside
// ACE_Log_Msg::log, and may re-enter the facility's recursive lock.
class CLogCB : public ACE_Log_Msg_Callback {
 public:
  ~CLogCB() override;
  // Sends the record through KoLogger::LogACEMessage and does nothing else.
  void log(ACE_Log_Record& record) override;
};
