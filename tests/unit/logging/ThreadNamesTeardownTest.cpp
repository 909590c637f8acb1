// Thread names against a client's teardown: StopCORBAWorld forgets every name
// while other threads of the application keep logging. Run under TSan and ASan
// in CI, where freeing the names under a reading thread is reported.
#include <atomic>
#include <chrono>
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
// Reads the loggers must make while teardowns run, so that the two overlap
// however the threads are scheduled; bounded by kMaxRun.
constexpr long kOverlappingReads = 2000;
constexpr auto kMaxRun = std::chrono::seconds(20);

TEST(ThreadNamesTeardownTest, StopCORBAWorldWhileOtherThreadsLog) {
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0};
  std::vector<std::thread> loggers;
  for (int i = 0; i < kLoggingThreads; ++i) {
    loggers.emplace_back([&stop, &reads, i] {
      const std::string name = "Logger_" + std::to_string(i);
      while (!stop.load()) {
        CKoThreadInfo::Instance()->Init(name.c_str());
        const std::string read = KoLogger::GetThreadName();
        // A teardown between the two calls leaves the thread unnamed; never
        // anything else.
        EXPECT_TRUE(read == name || read.empty()) << read;
        reads.fetch_add(1);
      }
    });
  }
  const auto end = std::chrono::steady_clock::now() + kMaxRun;
  while (reads.load() == 0 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  CKoThreadInfo::Instance()->Init("Main");
  const long readsBefore = reads.load();
  for (int i = 0; (i < kTeardowns || reads.load() < readsBefore + kOverlappingReads) &&
                  std::chrono::steady_clock::now() < end;
       ++i) {
    KoCORBAUtils::StopCORBAWorld();
    std::this_thread::yield();
  }
  const long overlapping = reads.load() - readsBefore;
  stop = true;
  for (std::thread& t : loggers) t.join();

  EXPECT_GE(overlapping, kOverlappingReads);
  // Names from before the last teardown are gone, also the calling thread's.
  EXPECT_EQ(KoLogger::GetThreadName(), "");
  CKoThreadInfo::Instance()->Init("Again");
  EXPECT_EQ(KoLogger::GetThreadName(), "Again");
}

}  // namespace
