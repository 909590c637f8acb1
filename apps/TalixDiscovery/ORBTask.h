// The listener task: the thread that runs one generation's ORB event loop.
#pragma once

#include <ace/Task.h>
#include <omniORB4/CORBA.h>

#include <atomic>
#include <functional>

class ORBTask : public ACE_Task_Base {
 public:
  // Keeps its own reference to orb. onEnded, when given, is called on the
  // listener thread once the event loop has returned (IsRunning() is false).
  explicit ORBTask(CORBA::ORB_ptr orb, std::function<void()> onEnded = nullptr);
  // Releases the reference; neither stops nor joins the thread (destroy the
  // task once IsRunning() is false, i.e. the event loop has returned).
  ~ORBTask() override;

  // Runs the event loop until the ORB is shut down; an exception out of the
  // loop is logged and the loop entered again. Returns 0.
  int svc() override;

  // True until the event loop has returned normally. Read from any thread.
  bool IsRunning() const { return mRunning; }

 private:
  CORBA::ORB_var mORB;
  std::atomic<bool> mRunning{true};
  std::function<void()> mOnEnded;
};
