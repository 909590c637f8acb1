// A program that a test starts, with pipes to the standard streams it asks for.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace TalixTest {

// Waits without a bound (a read that only ends with the child's output).
constexpr std::chrono::milliseconds kNoTimeout{-1};

// How a child's standard stream is connected.
enum class tStreamMode {
  kInherit,  // the test process's own
  kNull,     // /dev/null
  kPipe,     // a pipe held by CChildProcess
  kMerge     // stderr only: into the stdout pipe
};

// The default: stdin on /dev/null, both outputs captured, default signal handling whatever
// the test process blocked or ignored.
struct tChildOptions {
  tStreamMode in = tStreamMode::kNull;
  tStreamMode out = tStreamMode::kPipe;
  tStreamMode err = tStreamMode::kPipe;
  bool searchPath = false;     // look program up in PATH
  bool defaultSignals = true;  // empty mask and default handling of every signal in the child
  // On destruction, after stdin is closed: stopSignal (0: none) is sent and the child gets
  // stopGrace to exit before SIGKILL.
  int stopSignal = 0;
  std::chrono::milliseconds stopGrace{0};
};

// One running child, owner of the process and of its pipes: the destructor closes its stdin,
// stops it as the options say, kills it when it still runs and always reaps it.
class CChildProcess {
 public:
  // Starts program with args (without the program name; no shell); the child inherits the
  // environment. Throws std::runtime_error when it cannot be started.
  CChildProcess(const std::string& program, const std::vector<std::string>& args,
                const tChildOptions& options = {});
  ~CChildProcess();
  CChildProcess(const CChildProcess&) = delete;
  CChildProcess& operator=(const CChildProcess&) = delete;

  // The child's process id (-1 once it has been reaped).
  pid_t Pid() const { return mPid; }

  // Writes text and a newline to its stdin; false when the pipe is closed.
  bool WriteLine(const std::string& text);
  // Ends its stdin, as many children take for "quit".
  void CloseStdin();
  // Closes the reading end of its stdout, as a reader that went away would.
  void CloseStdout();

  // The next whole line of stdout / stderr (without its newline), waiting at most timeout;
  // nothing on timeout or when the stream ended.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = kNoTimeout);
  std::optional<std::string> ReadErrLine(std::chrono::milliseconds timeout = kNoTimeout);
  // The same into line; false on timeout or end.
  bool ReadLine(std::string& line, std::chrono::milliseconds timeout = kNoTimeout);
  // Waits at most timeout until stderr holds text; false when it did not.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout);
  // True when unread stdout is there or arrives (or stdout ends) within timeout.
  bool HasOutputWithin(std::chrono::milliseconds timeout);

  // Sends sig to the child (while it has not been reaped).
  void Signal(int sig) const;
  // Sends signal (when not 0) and waits at most timeout for the exit, reading the rest of
  // both outputs. Returns the exit status, 128 + signal number for a child ended by a
  // signal, or -1 on timeout (the child is then killed). kNoTimeout waits for the end.
  int Finish(int signal, std::chrono::milliseconds timeout);
  // SIGKILL and reap.
  void Kill();
  // Changes how the destructor stops the child (see tChildOptions).
  void SetStop(int signal, std::chrono::milliseconds grace) {
    mStopSignal = signal;
    mStopGrace = grace;
  }

  // Everything read so far (after Finish: everything).
  const std::string& Stdout() const { return mOut.text; }
  const std::string& Stderr() const { return mErr.text; }

 private:
  struct tStream {
    int fd = -1;
    std::string text;
    std::size_t consumed = 0;  // bytes handed out as lines
  };
  // Reads what arrives within timeout; false when both pipes ended.
  bool pump(std::chrono::milliseconds timeout);
  std::optional<std::string> readLine(tStream& stream, std::chrono::milliseconds timeout);
  // Reaps the child when it has ended; true once reaped.
  bool reaped();

  pid_t mPid = -1;
  int mIn = -1;
  tStream mOut;
  tStream mErr;
  int mStatus = -1;
  int mStopSignal = 0;
  std::chrono::milliseconds mStopGrace{0};
};

struct tRunResult {
  int status = -1;  // as CChildProcess::Finish
  std::string out;
  std::string err;
};

// Runs program to its end (at most timeout, then it is killed) and returns its status and
// outputs.
tRunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20),
                      const tChildOptions& options = {});

// Runs words (looked up in PATH) as a command to its end, at most timeout; its stdout goes to
// *output when given, else to /dev/null, its stderr as err says. Returns its exit status, or -1
// when it could not be started, was ended by a signal or ran out of time (it is then killed).
int RunCommand(const std::vector<std::string>& words, std::string* output,
               std::chrono::milliseconds timeout, tStreamMode err = tStreamMode::kInherit);

}  // namespace TalixTest
