// The ORB's main loop on a thread of its own, for test programs that serve
// objects while their main thread does other work. Header-only.
#pragma once

#include <omniORB4/CORBA.h>

#include <thread>

namespace TalixTest {

// Destroying it shuts the ORB down (waiting for the calls in progress) and
// joins the thread; destroying the ORB stays with its owner.
class COrbThread {
 public:
  explicit COrbThread(CORBA::ORB_ptr orb)
      : mOrb(CORBA::ORB::_duplicate(orb)), mThread([this] { mOrb->run(); }) {}
  ~COrbThread() {
    mOrb->shutdown(true);
    mThread.join();
  }
  COrbThread(const COrbThread&) = delete;
  COrbThread& operator=(const COrbThread&) = delete;

 private:
  CORBA::ORB_var mOrb;
  std::thread mThread;
};

}  // namespace TalixTest
