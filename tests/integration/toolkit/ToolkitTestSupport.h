// Shared fixtures of the toolkit tests: a private preferences store per test
// process, the process's one ORB, and a listener that captures the network
// log records this process sends.
#pragma once

#include <omniORB4/CORBA.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ToolkitTest {

// Multicast group and port of the log records in these tests (loopback only).
constexpr const char* kLogGroup = "239.255.62.1";
constexpr int kLogPort = 46201;

// Points XDG_CONFIG_HOME at a fresh temporary directory for the life of the
// process (removed at exit). Call before the first preference access.
void UsePrivateConfigHome();
// Points XDG_RUNTIME_DIR (where barrier and instance names live) at a fresh
// private directory for the life of the process (removed at exit).
void UsePrivateRuntimeDir();

// The process's ORB (omniORB allows one at a time), with its root POA
// activated; created on first use, destroyed by ShutdownORB().
CORBA::ORB_ptr ORB();
PortableServer::POA_ptr RootPOA();
void ShutdownORB();

// A fresh temporary directory, removed with its contents on destruction.
class CTempDir {
 public:
  CTempDir();
  ~CTempDir();
  CTempDir(const CTempDir&) = delete;
  CTempDir& operator=(const CTempDir&) = delete;
  const std::string& path() const { return mPath; }

 private:
  std::string mPath;
};

// A program run for a test with pipes on its stdin and stdout. The
// destructor closes its stdin, sends SIGTERM, waits up to 5 s and then kills it.
class CChildProcess {
 public:
  CChildProcess(const std::string& program, const std::vector<std::string>& args);
  ~CChildProcess();
  CChildProcess(const CChildProcess&) = delete;
  CChildProcess& operator=(const CChildProcess&) = delete;

  // The next line of its stdout without the line end; false at end of file.
  bool ReadLine(std::string& line);
  // Sends SIGKILL and reaps it.
  void Kill();

 private:
  int mPid = -1;
  int mStdin = -1;
  std::FILE* mStdout = nullptr;
};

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
  std::string mThreadName;
  std::atomic<bool> mStop{false};
  std::thread mThread;
  std::mutex mLock;
  std::vector<std::string> mRecords;  // guarded by mLock
};

}  // namespace ToolkitTest
