// Thread names against a client's teardown: StopCORBAWorld forgets every name
// while other threads of the application keep logging. Run under TSan and ASan
// in CI, where freeing the names under a reading thread is reported.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logging/CKoThreadInfo.h"
#include "logging/LoggerUtils.h"
#include "trading/KoCORBAUtils.h"

namespace {

constexpr int kTeardowns = 300;
constexpr int kLoggingThreads = 2;

TEST(ThreadNamesTeardownTest, StopCORBAWorldWhileOtherThreadsLog) {
  std::atomic<bool> stop{false};
  std::atomic<int> seenOwnName{0};
  std::vector<std::thread> loggers;
  for (int i = 0; i < kLoggingThreads; ++i) {
    loggers.emplace_back([&stop, &seenOwnName, i] {
      const std::string name = "Logger_" + std::to_string(i);
      while (!stop.load()) {
        CKoThreadInfo::Instance()->Init(name.c_str());
        const std::string read = KoLogger::GetThreadName();
        // A teardown between the two calls leaves the thread unnamed; never
        // anything else.
        EXPECT_TRUE(read == name || read.empty()) << read;
        if (read == name) seenOwnName.fetch_add(1);
      }
    });
  }
  CKoThreadInfo::Instance()->Init("Main");
  for (int i = 0; i < kTeardowns; ++i) {
    KoCORBAUtils::StopCORBAWorld();
    std::this_thread::yield();
  }
  stop = true;
  for (std::thread& t : loggers) t.join();

  EXPECT_GT(seenOwnName.load(), 0);
  // Names from before the last teardown are gone, also the calling thread's.
  EXPECT_EQ(KoLogger::GetThreadName(), "");
  CKoThreadInfo::Instance()->Init("Again");
  EXPECT_EQ(KoLogger::GetThreadName(), "Again");
}

}  // namespace
