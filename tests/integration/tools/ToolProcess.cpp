/*
 * Starts a program with both its outputs on pipes, collects what it writes and turns its end into
 * one status number. The constructor spawns the child; ReadLine, WaitForStderr and Finish then
 * call pump, which moves ready bytes into mOut and mErr. There is no reader thread, so output is
 * gathered just while one of these calls runs. A descriptor of -1 marks an ended stream and an
 * mPid of -1 a reaped child. Preferences must be redirected before a child starts, since it gets
 * the environment of that moment.
 */
#include "ToolProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace TalixToolTests {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadChunkBytes = 4096;
constexpr std::chrono::milliseconds kReapStep(10);

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

CToolProcess::CToolProcess(const std::string& program, const std::vector<std::string>& args) {
  int out[2];
  int err[2];
  // Close-on-exec keeps the pipe ends out of the child, while the dup2 copies made below lose the
  // flag and survive as its stdout and stderr.
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

  // The child starts with default signal handling and an empty mask, whatever
  // the test process blocked.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // The mask and the default set take effect only with these flags.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // posix_spawn returns the error number itself, so the message below is made from rc and not from
  // errno.
  const int rc = posix_spawn(&mPid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(out[1]);
  ::close(err[1]);
  // Just the read ends remain here: a write end left open in this process would keep read from
  // ever reporting the end of output.
  mOutFd = out[0];
  mErrFd = err[0];
  if (rc != 0) {
    closeFd(mOutFd);
    closeFd(mErrFd);
    mPid = -1;
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
  }
}

CToolProcess::~CToolProcess() {
  // Finish sets mPid to -1 after reaping; kill with -1 would signal every process it may reach.
  if (mPid > 0) {
    ::kill(mPid, SIGKILL);
    int status = 0;
    while (::waitpid(mPid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  closeFd(mOutFd);
  closeFd(mErrFd);
}

bool CToolProcess::pump(std::chrono::milliseconds timeout) {
  pollfd fds[2];
  nfds_t count = 0;
  if (mOutFd >= 0) fds[count++] = {mOutFd, POLLIN, 0};
  if (mErrFd >= 0) fds[count++] = {mErrFd, POLLIN, 0};
  if (count == 0) return false;
  const int ready = ::poll(fds, count, static_cast<int>(timeout.count()));
  // A timeout or an interrupted poll also gives true, so callers must check their own deadline.
  if (ready <= 0) return true;
  for (nfds_t i = 0; i < count; ++i) {
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buffer[kReadChunkBytes];
    const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
    const bool isOut = fds[i].fd == mOutFd;
    if (got > 0) {
      (isOut ? mOut : mErr).append(buffer, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      // A read of 0 bytes is the end of the stream; an interrupted read leaves the descriptor open
      // for the next round.
      closeFd(isOut ? mOutFd : mErrFd);
    }
  }
  return true;
}

bool CToolProcess::ReadLine(std::string& line, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // With "a\nb\n" the first call finds end 1 and sets mOutConsumed to 2, and the second returns
    // "b" from there. Buffered lines are thus still handed out after stdout has closed.
    const size_t end = mOut.find('\n', mOutConsumed);
    if (end != std::string::npos) {
      line = mOut.substr(mOutConsumed, end - mOutConsumed);
      mOutConsumed = end + 1;
      return true;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || mOutFd < 0) return false;
    if (!pump(left)) return false;
  }
}

bool CToolProcess::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (mErr.find(text) == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || mErrFd < 0) return false;
    if (!pump(left)) return false;
  }
  return true;
}

int CToolProcess::Finish(int signal, std::chrono::milliseconds timeout) {
  if (mPid <= 0) return mStatus;
  if (signal != 0) ::kill(mPid, signal);
  const auto deadline = Clock::now() + timeout;
  // Both pipes are drained before the wait, because a child blocked on a full pipe would not exit.
  while (mOutFd >= 0 || mErrFd >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pump(left);
  }
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(mPid, &status, WNOHANG);
    if (done == mPid) {
      mPid = -1;
      // A child ended by SIGTERM (15) gives 143.
      mStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return mStatus;
    }
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(kReapStep);
  }
  ::kill(mPid, SIGKILL);
  int status = 0;
  ::waitpid(mPid, &status, 0);
  mPid = -1;
  mStatus = -1;
  return mStatus;
}

tToolResult RunTool(const std::string& program, const std::vector<std::string>& args,
                    std::chrono::milliseconds timeout) {
  CToolProcess process(program, args);
  tToolResult result;
  result.status = process.Finish(0, timeout);
  result.out = process.Stdout();
  result.err = process.Stderr();
  return result;
}

std::string UsePrivatePreferences() {
  // mkdtemp replaces the X's in place, so this must be a writable array.
  char pattern[] = "/tmp/talix-tools-test-XXXXXX";
  const char* dir = ::mkdtemp(pattern);
  if (!dir) throw std::runtime_error("mkdtemp failed");
  ::setenv("XDG_CONFIG_HOME", dir, 1);
  ::setenv("XDG_CONFIG_DIRS", dir, 1);
  // The service's local names too (mkdtemp makes the folder 0700).
  ::setenv("XDG_RUNTIME_DIR", dir, 1);
  return dir;
}

}  // namespace TalixToolTests
