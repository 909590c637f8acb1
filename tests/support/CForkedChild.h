// A copy of the test process, forked to run a piece of the test in another process.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace TalixTest {

// Owner of the forked child and of the read end of its report pipe: the destructor kills a
// child that still runs and reaps it, also when an assertion ended the test early.
class CForkedChild {
 public:
  // Forks; the child runs body with the write end of the report pipe and _exits with its
  // result (an exception out of body exits with 125). Throws std::runtime_error when the
  // fork fails.
  explicit CForkedChild(const std::function<int(int reportFd)>& body);
  ~CForkedChild();
  CForkedChild(const CForkedChild&) = delete;
  CForkedChild& operator=(const CForkedChild&) = delete;

  pid_t Pid() const { return mPid; }
  // Reads the report until bytes have come or the child closed it (by exiting).
  std::string ReadReport(std::size_t bytes = std::string::npos);
  // Waits for the exit; returns the exit status, or 128 + signal number.
  int Wait();
  // SIGKILL and reap.
  void Kill();

 private:
  pid_t mPid = -1;
  int mReport = -1;
  int mStatus = -1;
};

}  // namespace TalixTest
