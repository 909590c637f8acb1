// A logging call whose datagram the kernel refuses must not take its caller down: the test runs
// in a network namespace of its own with no interface up, so every multicast send fails.
#include <sched.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <ace/Log_Msg.h>
#include <gtest/gtest.h>
#include <omniORB4/CORBA.h>

#include "LoggingTestSupport.h"
#include "logging/LoggerUtils.h"
#include "platform/CKoRegistry.h"
#include "platform/KoPrefKeys.h"

namespace {

using namespace LoggingTest;

constexpr int kPortUnreachable = 46140;
constexpr int kThreads = 4;
constexpr int kRecordsPerThread = 25;

TEST(LoggingSendFailureTest, RefusedSendsAreDroppedAndCountedNotThrown) {
  // Only this process (the test runs alone in it) moves into the empty namespace.
  if (unshare(CLONE_NEWNET) != 0) {
    GTEST_SKIP() << "needs CAP_SYS_ADMIN for a private network namespace";
  }
  TalixTest::CPrivateConfig preferences;
  KoNetUtils::SetMulticastAddrLogger("239.255.1.40");
  KoNetUtils::SetMulticastAddrLoggerPort(std::to_string(kPortUnreachable));
  CKoRegistry().AddStringEntry(KoPrefKeys::kLoggingNetworkEnabled,
                               "1");  // interface: system default

  int argc = 1;
  char arg0[] = "logging_send_failure_test";
  char* argv[] = {arg0, nullptr};
  CORBA::ORB_var orb = CORBA::ORB_init(argc, argv);
  ASSERT_NO_THROW(KoLogger::InitLogging(orb, "Failure_Main"));
  ASSERT_TRUE(KoLogger::gLoggingEnabled);

  const unsigned long before = KoLogger::GetFailedSendCount();
  std::vector<std::thread> workers;
  std::atomic<int> escaped{0};
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&escaped] {
      for (int i = 0; i < kRecordsPerThread; ++i) {
        try {
          KoLogger::NetLog("FailureTest", 0, 4, "record %d", i);
        } catch (...) {
          ++escaped;
        }
      }
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_NO_THROW(KoLogger::LogMessage(0, "FailureTest", __FILE__, __LINE__, "direct", 0));
  // A framework record on the initialising thread takes the same path.
  ACE_ERROR((LM_ERROR, ACE_TEXT("framework record that cannot be sent\n")));

  EXPECT_EQ(escaped.load(), 0);
  EXPECT_EQ(KoLogger::GetFailedSendCount() - before,
            static_cast<unsigned long>(kThreads * kRecordsPerThread + 2));
  EXPECT_TRUE(KoLogger::gLoggingEnabled) << "a failed send does not end network logging";

  KoLogger::StopLogging();
  orb->destroy();
}

}  // namespace
