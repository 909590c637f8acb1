// The servant of the logger group inside talix-logview: filters and prints each record.
#pragma once

#include <cstdio>
#include <mutex>

#include <Talix.hh>

#include "LogViewOptions.h"

namespace TalixLogView {

// Receives the group's LogMessage requests (on the group adapter's receiver thread) and writes
// one flushed line per record that passes the filters to out. When config.count records have been
// shown, or out cannot be written any more (a closed pipe), it calls onDone once (from the upcall;
// onDone must not block) and shows nothing more. Owned through
// PortableServer::Servant_var by the program; the POA holds its own reference while active.
class CLogViewer : public POA_Talix::Logger {
 public:
  using tDoneHook = void (*)();
  CLogViewer(const tLogViewConfig& config, bool color, std::FILE* out, tDoneHook onDone);

  void LogMessage(const Talix::tLogEvent& event) override;

  // Records shown so far. Takes the output lock.
  unsigned long shown() const;

  // True once a write to out has failed. Takes the output lock.
  bool outputFailed() const;

 private:
  const tLogViewConfig mConfig;
  const bool mColor;
  std::FILE* const mOut;  // borrowed
  const tDoneHook mOnDone;
  mutable std::mutex mLock;  // guards mShown and the writes to mOut
  unsigned long mShown = 0;
  bool mOutputFailed = false;
};

}  // namespace TalixLogView
