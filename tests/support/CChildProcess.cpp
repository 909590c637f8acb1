/*
 * Starts a program with posix_spawn, talks to it over pipes and collects its exit status. Reading
 * goes through pump, which appends whatever either output delivers to that stream's text; readLine
 * then cuts lines out of the text by moving consumed, so the full output stays available. A
 * descriptor of -1 means a closed stream, and mPid of -1 means no child is left to signal or reap.
 * RunProgram and RunCommand wrap one start and one Finish for callers that need just the result.
 */
#include "support/CChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace TalixTest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadChunkBytes = 4096;
constexpr std::chrono::milliseconds kReapStep(10);

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Milliseconds left until deadline for poll(): -1 for no deadline, at least 0.
int pollWait(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
  // A passed deadline gives a negative difference, which poll would take as no limit, so it
  // becomes 0.
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Any negative timeout means no deadline. Zero is a deadline that has passed at once, so readLine
// then returns only a line that was read earlier.
std::optional<Clock::time_point> deadlineAfter(std::chrono::milliseconds timeout) {
  if (timeout < std::chrono::milliseconds::zero()) return std::nullopt;
  return Clock::now() + timeout;
}

bool passed(std::optional<Clock::time_point> deadline) {
  return deadline && Clock::now() >= *deadline;
}

// The pipes of one start, closed on every path out of the constructor.
struct tPipe {
  int fd[2] = {-1, -1};
  ~tPipe() {
    closeFd(fd[0]);
    closeFd(fd[1]);
  }
  void open() {
    // Close-on-exec keeps these descriptors out of other programs started meanwhile; a stray copy
    // of a write end would hold back the end of file. The dup2 actions clear the flag on the
    // child's standard streams.
    if (::pipe2(fd, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  }
};

}  // namespace

CChildProcess::CChildProcess(const std::string& program, const std::vector<std::string>& args,
                             const tChildOptions& options)
    : mStopSignal(options.stopSignal), mStopGrace(options.stopGrace) {
  tPipe in, out, err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.in == tStreamMode::kPipe) {
    in.open();
    posix_spawn_file_actions_adddup2(&actions, in.fd[0], STDIN_FILENO);
  } else if (options.in == tStreamMode::kNull) {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (options.out == tStreamMode::kPipe) {
    out.open();
    posix_spawn_file_actions_adddup2(&actions, out.fd[1], STDOUT_FILENO);
  } else if (options.out == tStreamMode::kNull) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (options.err == tStreamMode::kPipe) {
    err.open();
    // Under kMerge stderr shares the stdout pipe, so its text lands in mOut and mErr stays closed.
    // If stdout is not a pipe, stderr is left inherited.
    posix_spawn_file_actions_adddup2(&actions, err.fd[1], STDERR_FILENO);
  } else if (options.err == tStreamMode::kMerge && out.fd[1] >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out.fd[1], STDERR_FILENO);
  } else if (options.err == tStreamMode::kNull) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }

  // Optionally the child starts with default signal handling and an empty mask, whatever
  // the test process blocked.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (options.defaultSignals) {
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigfillset(&defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const int rc =
      options.searchPath
          ? posix_spawnp(&mPid, program.c_str(), &actions, &attributes, argv.data(), environ)
          : posix_spawn(&mPid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns the error number itself, so the message is built from rc and not from
  // errno.
  if (rc != 0) {
    mPid = -1;
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
  }
  // The swaps move the parent's ends into the members and leave -1 behind. The tPipe destructors
  // then close the child's ends here, without which the outputs would never reach end of file.
  std::swap(mIn, in.fd[1]);
  std::swap(mOut.fd, out.fd[0]);
  std::swap(mErr.fd, err.fd[0]);
}

// Closing stdin first lets a child that quits on end of input leave by itself. With a grace but no
// signal, that is the whole request; with neither, Kill follows at once.
CChildProcess::~CChildProcess() {
  closeFd(mIn);
  if (mPid > 0 && (mStopSignal != 0 || mStopGrace.count() > 0)) {
    if (mStopSignal != 0) ::kill(mPid, mStopSignal);
    const auto deadline = Clock::now() + mStopGrace;
    while (!reaped() && Clock::now() < deadline) std::this_thread::sleep_for(kReapStep);
  }
  Kill();
  closeFd(mOut.fd);
  closeFd(mErr.fd);
}

// The pipe is blocking: once it is full, the call waits until the child reads. A partial write
// continues at done, and an interrupted one is repeated.
bool CChildProcess::WriteLine(const std::string& text) {
  if (mIn < 0) return false;
  const std::string line = text + "\n";
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(mIn, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void CChildProcess::CloseStdin() {
  closeFd(mIn);
}

void CChildProcess::CloseStdout() {
  closeFd(mOut.fd);
}

// Polls both outputs whichever one the caller wants, so a child that fills stderr while the test
// reads stdout does not get stuck.
bool CChildProcess::pump(std::chrono::milliseconds timeout) {
  pollfd fds[2];
  nfds_t count = 0;
  if (mOut.fd >= 0) fds[count++] = {mOut.fd, POLLIN, 0};
  if (mErr.fd >= 0) fds[count++] = {mErr.fd, POLLIN, 0};
  if (count == 0) return false;
  const int ready = ::poll(fds, count, static_cast<int>(timeout.count()));
  // A timeout or an interrupted poll also gives true, as the pipes are still open; callers check
  // their own deadline.
  if (ready <= 0) return true;
  for (nfds_t i = 0; i < count; ++i) {
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    tStream& stream = fds[i].fd == mOut.fd ? mOut : mErr;
    char buffer[kReadChunkBytes];
    const ssize_t got = ::read(stream.fd, buffer, sizeof buffer);
    if (got > 0) {
      stream.text.append(buffer, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      // End of file or a read error closes the stream, while text already read stays available.
      // After an interrupted read the stream stays open for the next round.
      closeFd(stream.fd);
    }
  }
  return true;
}

std::optional<std::string> CChildProcess::readLine(tStream& stream,
                                                   std::chrono::milliseconds timeout) {
  const auto deadline = deadlineAfter(timeout);
  for (;;) {
    const size_t end = stream.text.find('\n', stream.consumed);
    if (end != std::string::npos) {
      std::string line = stream.text.substr(stream.consumed, end - stream.consumed);
      // Skips the newline too: with "ab\ncd" the first line is "ab", consumed becomes 3, and "cd"
      // waits for its own newline.
      stream.consumed = end + 1;
      return line;
    }
    // Text without a closing newline is not returned as a line when the stream ends; it can still
    // be seen through Stdout or Stderr.
    if (stream.fd < 0 || passed(deadline)) return std::nullopt;
    if (!pump(std::chrono::milliseconds(pollWait(deadline)))) return std::nullopt;
  }
}

std::optional<std::string> CChildProcess::ReadLine(std::chrono::milliseconds timeout) {
  return readLine(mOut, timeout);
}

bool CChildProcess::ReadLine(std::string& line, std::chrono::milliseconds timeout) {
  std::optional<std::string> got = readLine(mOut, timeout);
  if (got) line = std::move(*got);
  return got.has_value();
}

std::optional<std::string> CChildProcess::ReadErrLine(std::chrono::milliseconds timeout) {
  return readLine(mErr, timeout);
}

// Searches all stderr text from the start, including lines ReadErrLine has handed out, and leaves
// consumed alone. A negative timeout does not mean unbounded here: the deadline is then already
// past.
bool CChildProcess::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (mErr.text.find(text) == std::string::npos) {
    if (mErr.fd < 0 || Clock::now() >= deadline) return false;
    if (!pump(std::chrono::milliseconds(pollWait(deadline)))) return false;
  }
  return true;
}

bool CChildProcess::HasOutputWithin(std::chrono::milliseconds timeout) {
  // Part of a line counts as unread output as well. The poll below reads nothing, so the data
  // remains for ReadLine.
  if (mOut.consumed < mOut.text.size() || mOut.fd < 0) return true;
  pollfd p{mOut.fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

void CChildProcess::Signal(int sig) const {
  if (mPid > 0) ::kill(mPid, sig);
}

bool CChildProcess::reaped() {
  if (mPid <= 0) return true;
  int status = 0;
  if (::waitpid(mPid, &status, WNOHANG) != mPid) return false;
  // Once reaped, the process id may be reused by the system; -1 keeps later signals from hitting a
  // stranger.
  mPid = -1;
  // An exit with 3 gives 3, an end by SIGTERM gives 128 + 15 = 143.
  mStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

// Leaves stdin open, so a child that reads to end of input needs CloseStdin first. A child that
// was already reaped just yields its stored status.
int CChildProcess::Finish(int signal, std::chrono::milliseconds timeout) {
  if (mPid <= 0) return mStatus;
  if (signal != 0) ::kill(mPid, signal);
  const auto deadline = deadlineAfter(timeout);
  // The outputs are drained before the wait, because a child blocked on a full pipe could not
  // exit.
  while ((mOut.fd >= 0 || mErr.fd >= 0) && !passed(deadline))
    pump(std::chrono::milliseconds(pollWait(deadline)));
  while (!passed(deadline)) {
    if (reaped()) return mStatus;
    std::this_thread::sleep_for(kReapStep);
  }
  // A last look for a child that ended in time while another process kept its pipes open until the
  // deadline; its real status still counts.
  if (reaped()) return mStatus;
  Kill();
  // Replaces the 137 that Kill stored, so callers can tell a timeout from a signal.
  mStatus = -1;
  return mStatus;
}

void CChildProcess::Kill() {
  if (mPid <= 0) return;
  ::kill(mPid, SIGKILL);
  int status = 0;
  while (::waitpid(mPid, &status, 0) < 0 && errno == EINTR) {
  }
  mPid = -1;
  mStatus = 128 + SIGKILL;
}

// After a timeout the status is -1, but out and err still hold what was read until then.
tRunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                      std::chrono::milliseconds timeout, const tChildOptions& options) {
  CChildProcess process(program, args, options);
  tRunResult result;
  result.status = process.Finish(0, timeout);
  result.out = process.Stdout();
  result.err = process.Stderr();
  return result;
}

int RunCommand(const std::vector<std::string>& words, std::string* output,
               std::chrono::milliseconds timeout, tStreamMode err) {
  if (words.empty()) return -1;
  tChildOptions options;
  options.searchPath = true;
  // Without a reader, no pipe: a program that leaves a process behind (a launched service)
  // must not keep the caller reading until the timeout.
  options.out = output ? tStreamMode::kPipe : tStreamMode::kNull;
  options.err = err;
  try {
    CChildProcess child(words[0], {words.begin() + 1, words.end()}, options);
    const int status = child.Finish(0, timeout);
    // Appends, so output of earlier commands in the same string is kept.
    if (output) *output += child.Stdout();
    // Values from 128 up are how Finish reports a signal: 143 becomes -1, while 127 passes
    // through.
    return status >= 0 && status < 128 ? status : -1;
  } catch (const std::runtime_error&) {
    return -1;
  }
}

}  // namespace TalixTest
