#include "ORBTask.h"

#include <cstdio>

#include "engine/EngineLog.h"
#include "logging/CKoThreadInfo.h"
#include "logging/LoggerUtils.h"
#include "platform/KoPorting.h"

namespace {

// Pause after a failed run() so that a persistent failure cannot spin (ms).
const int kRunRetryPauseMs = 100;
const long kColourError = 0xFF;

void logRunFailure() {
  KoLogger::LogMessage(KoLogger::kSevCritical, DiscoveryEngine::kLoggingComponent, __FILE__,
                       __LINE__, "Exception during ORB Run()!!!", kColourError);
  KoPorting::Sleep(kRunRetryPauseMs);
}

}  // namespace

ORBTask::ORBTask(CORBA::ORB_ptr orb, std::function<void()> onEnded)
    : mORB(CORBA::ORB::_duplicate(orb)), mOnEnded(std::move(onEnded)) {}

ORBTask::~ORBTask() = default;

int ORBTask::svc() {
  CKoThreadInfo::Instance()->Init("Discovery_Listener");
  while (mRunning) {
    try {
      mORB->run();
      mRunning = false;
      puts("task exiting because ORB was shut down...");
    } catch (const CORBA::BAD_INV_ORDER& e) {
      if (e.minor() == omni::BAD_INV_ORDER_ORBHasShutdown) {
        // Shut down before the loop was entered: the loop is over all the same.
        mRunning = false;
        puts("task exiting because ORB was shut down...");
      } else {
        logRunFailure();
      }
    } catch (...) {
      logRunFailure();
    }
  }
  if (mOnEnded) mOnEnded();
  return 0;
}
