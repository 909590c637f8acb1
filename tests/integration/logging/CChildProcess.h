// A program started by a test with its standard output and error read through pipes. The
// destructor kills a child that is still running and reaps it.
#ifndef TALIX_TESTS_LOGGING_CCHILDPROCESS_H
#define TALIX_TESTS_LOGGING_CCHILDPROCESS_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace LoggingTest {

class CChildProcess {
 public:
  // Starts path with args (without the program name). Check started() afterwards.
  CChildProcess(const std::string& path, const std::vector<std::string>& args) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    if (pipe2(err, O_CLOEXEC) != 0) {
      close(out[0]);
      close(out[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&mPid, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) mPid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    mOut = out[0];
    mErr = err[0];
  }

  ~CChildProcess() {
    if (mPid > 0 && !mStatus) {
      kill(mPid, SIGKILL);
      waitpid(mPid, nullptr, 0);
    }
    if (mOut >= 0) close(mOut);
    if (mErr >= 0) close(mErr);
  }
  CChildProcess(const CChildProcess&) = delete;
  CChildProcess& operator=(const CChildProcess&) = delete;

  bool started() const { return mPid > 0; }
  // Closes the reading end of the child's standard output, as a reader that went away would.
  void CloseOut() {
    if (mOut >= 0) close(mOut);
    mOut = -1;
  }
  void Signal(int sig) const { kill(mPid, sig); }

  // The next line of standard output / error, without its line end; nothing once the timeout
  // passes or the stream ends.
  std::optional<std::string> ReadOutLine(std::chrono::milliseconds timeout) {
    return ReadLine(mOut, mOutBuffer, timeout);
  }
  std::optional<std::string> ReadErrLine(std::chrono::milliseconds timeout) {
    return ReadLine(mErr, mErrBuffer, timeout);
  }

  // Waits for the exit; returns the exit status, or nothing when the child did not exit normally
  // within the timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!mStatus && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(mPid, &status, WNOHANG) == mPid) {
        mStatus = status;
        break;
      }
      usleep(kWaitPollUs);
    }
    if (!mStatus || !WIFEXITED(*mStatus)) return std::nullopt;
    return WEXITSTATUS(*mStatus);
  }

 private:
  static constexpr useconds_t kWaitPollUs = 10000;

  static std::optional<std::string> ReadLine(int fd, std::string& buffer,
                                             std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto newline = buffer.find('\n');
      if (newline != std::string::npos) {
        std::string line = buffer.substr(0, newline);
        buffer.erase(0, newline + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t mPid = -1;
  int mOut = -1;
  int mErr = -1;
  std::string mOutBuffer;
  std::string mErrBuffer;
  std::optional<int> mStatus;
};

}  // namespace LoggingTest

#endif
