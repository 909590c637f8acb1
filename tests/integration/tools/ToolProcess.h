// Runs a tool as a child process with its stdout and stderr captured, for the
// tests that drive the tools as a user would.
#ifndef TALIX_TESTS_INTEGRATION_TOOLS_TOOLPROCESS_H
#define TALIX_TESTS_INTEGRATION_TOOLS_TOOLPROCESS_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace TalixToolTests {

// One running child. Owns the process and both pipes: the destructor kills a
// child that still runs (SIGKILL) and reaps it.
class CToolProcess {
 public:
  // Starts program with args (no shell); the child inherits the environment.
  // Throws std::runtime_error when it cannot be started.
  CToolProcess(const std::string& program, const std::vector<std::string>& args);
  ~CToolProcess();
  CToolProcess(const CToolProcess&) = delete;
  CToolProcess& operator=(const CToolProcess&) = delete;

  // The next whole line of stdout (without its newline), waiting at most
  // timeout; false on timeout or when stdout ended.
  bool ReadLine(std::string& line, std::chrono::milliseconds timeout);

  // Waits at most timeout until stderr holds text; false when it did not.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout);

  // Sends signal (when not 0) and waits at most timeout for the exit, reading
  // the rest of both outputs. Returns the exit status, 128 + signal number for
  // a child ended by a signal, or -1 on timeout (the child is then killed).
  int Finish(int signal, std::chrono::milliseconds timeout);

  // The child's process id (-1 once it has been reaped).
  pid_t Pid() const { return mPid; }

  // Everything read so far (after Finish: everything).
  const std::string& Stdout() const { return mOut; }
  const std::string& Stderr() const { return mErr; }

 private:
  // Reads what is available within timeout; false when both pipes ended.
  bool pump(std::chrono::milliseconds timeout);

  pid_t mPid = -1;
  int mOutFd = -1;
  int mErrFd = -1;
  std::string mOut;
  std::string mErr;
  size_t mOutConsumed = 0;  // bytes of mOut handed out by ReadLine
  int mStatus = -1;
};

struct tToolResult {
  int status = -1;  // as CToolProcess::Finish
  std::string out;
  std::string err;
};

// Runs program to its end (at most timeout) and returns its status and outputs.
tToolResult RunTool(const std::string& program, const std::vector<std::string>& args,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A fresh, private preferences folder for this test process: sets
// XDG_CONFIG_HOME, XDG_CONFIG_DIRS and XDG_RUNTIME_DIR to it so that neither
// the test nor the tools it starts touch the user's real preferences or local
// names. Returns the folder.
std::string UsePrivatePreferences();

}  // namespace TalixToolTests

#endif
