// Shared fixtures of the trading tests: the process's one ORB, helper
// programs, and a listener that captures the network log records this process
// sends.
#pragma once

#include <omniORB4/CORBA.h>

#include "support/CChildProcess.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace TradingTest {

// Multicast group and port of the log records in these tests (loopback only).
constexpr const char* kLogGroup = "239.255.62.1";
constexpr int kLogPort = 46201;

// The process's ORB (omniORB allows one at a time), with its root POA
// activated; created on first use, destroyed by ShutdownORB().
CORBA::ORB_ptr ORB();
PortableServer::POA_ptr RootPOA();
void ShutdownORB();

// How these tests start a helper program: pipes on its stdin and stdout; on
// destruction its stdin is closed and it gets SIGTERM and 5 s to exit before
// it is killed.
TalixTest::tChildOptions HelperOptions();

// Captures the log records that this process sends to kLogGroup. Start()
// switches network logging on (preferences, then KoLogger::InitLogging on the
// calling thread under a name unique to the process); only datagrams that
// carry that name are kept, so test processes can share the group.
class CLogCapture {
 public:
  CLogCapture() = default;
  ~CLogCapture();
  CLogCapture(const CLogCapture&) = delete;
  CLogCapture& operator=(const CLogCapture&) = delete;

  void Start();
  // Number of captured records containing text.
  int Count(const std::string& text);
  // Waits up to timeout for at least n records containing text; returns the
  // count then.
  int WaitFor(const std::string& text, int n = 1,
              std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
  void Clear();

 private:
  void receive();

  int mSocket = -1;
  std::string mThreadName;  // set before mThread starts, read-only after
  std::atomic<bool> mStop{false};
  std::thread mThread;
  std::mutex mLock;
  std::vector<std::string> mRecords;  // guarded by mLock
};

}  // namespace TradingTest
