// Keeps the view's copy of what the service publishes: the status file every
// second, and the offers of the local trader (named by the preference
// TradingService/IOR, followed when the service restarts) every two seconds.
// Owns its thread; Stop() (and the destructor) ends and joins it.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <omniORB4/CORBA.h>

#include "CNetworkView.h"

namespace TalixWeb {

class CViewPoller {
 public:
  // orb and view: borrowed, outlive the poller. runtimeFolder may be empty.
  CViewPoller(CORBA::ORB_ptr orb, CNetworkView& view, std::string runtimeFolder);
  ~CViewPoller();
  CViewPoller(const CViewPoller&) = delete;
  CViewPoller& operator=(const CViewPoller&) = delete;

  void Start();
  void Stop();

 private:
  void run();
  void readStatus();
  void pollTrader();

  CORBA::ORB_ptr mORB;
  CNetworkView& mView;
  const std::string mRuntimeFolder;
  std::mutex mLock;
  std::condition_variable mWake;
  bool mStopping = false;
  std::thread mThread;
};

}  // namespace TalixWeb
