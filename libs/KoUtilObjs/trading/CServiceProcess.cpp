#include "trading/CServiceProcess.h"

#include "platform/KoPorting.h"
#include "trading/KoCORBAUtils.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <vector>

extern char** environ;

const char* const CServiceProcess::kDefaultBarrierName = KoCORBAUtils::kDiscoveryBarrierName;

namespace {
// Exit status of a child whose exec failed (as a shell reports it).
constexpr int kExecFailedStatus = 127;
// Descriptors to mark when the kernel cannot do it in one call and the limit
// is unknown.
constexpr long kFallbackMaxDescriptors = 65536;

// What the launching side learns through the report pipe: the service's pid
// from the intermediate process, or an errno value from whichever step
// failed. A successful exec closes the pipe and so ends the report.
struct tReport {
  enum tKind : int { kPid = 0, kError = 1 };
  int kind;
  int value;
};

// Variables through which systemd talks to the one process it started (its
// readiness and watchdog socket, the sockets it passed). The service is not
// that process: told them, it would report READY or WATCHDOG to the manager
// of the application that launched it, or take that application's sockets.
constexpr const char* kManagerVariables[] = {"NOTIFY_SOCKET", "WATCHDOG_PID", "WATCHDOG_USEC",
                                             "LISTEN_FDS",    "LISTEN_PID",   "LISTEN_FDNAMES"};

bool isManagerVariable(const char* entry) {
  for (const char* name : kManagerVariables) {
    const std::size_t length = std::strlen(name);
    if (std::strncmp(entry, name, length) == 0 && entry[length] == '=') return true;
  }
  return false;
}

// The launcher's environment without the manager's variables. Built before
// the fork: the child may only call async-signal-safe functions.
std::vector<char*> serviceEnvironment() {
  std::vector<char*> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    if (!isManagerVariable(*entry)) env.push_back(*entry);
  env.push_back(nullptr);
  return env;
}

// Async-signal-safe: used between fork and exec.
void sendReport(int fd, int kind, int value) {
  const tReport report{kind, value};
  while (::write(fd, &report, sizeof report) < 0 && errno == EINTR) {
  }
}

// Marks every descriptor from 3 up close-on-exec, so that the service keeps
// none of the launcher's sockets, pipes or files. Async-signal-safe.
void closeOthersOnExec() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  rlimit limit{};
  const long last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                        ? static_cast<long>(limit.rlim_cur)
                        : kFallbackMaxDescriptors;
  for (long fd = 3; fd < last; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

// The service's side of the double fork: a session of its own, default
// signal handling and an empty mask rather than whatever the launcher had,
// /dev/null as standard input, output and error, no other descriptor, then
// the program. Never returns. Async-signal-safe.
[[noreturn]] void execService(int reportFd, const char* path, char* const* argv, char* const* envp,
                              const char* workingDir) {
  ::setsid();
  struct sigaction deflt {};
  deflt.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &deflt, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  const int null = ::open("/dev/null", O_RDWR);
  if (null < 0) {
    sendReport(reportFd, tReport::kError, errno);
    ::_exit(kExecFailedStatus);
  }
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) ::dup2(null, fd);
  if (null > STDERR_FILENO) ::close(null);
  if (workingDir != nullptr && ::chdir(workingDir) != 0) {
    sendReport(reportFd, tReport::kError, errno);
    ::_exit(kExecFailedStatus);
  }
  closeOthersOnExec();
  ::execve(path, argv, envp);
  sendReport(reportFd, tReport::kError, errno);
  ::_exit(kExecFailedStatus);
}

}  // namespace

CServiceProcess::CServiceProcess(const std::string& processName, const std::string& workingDir,
                                 const std::string& appPath, const std::string& extraArgs,
                                 bool waitForBarrier, const std::string& barrierName)
    : mProcessName(processName),
      mWorkingDir(workingDir),
      mAppPath(appPath),
      mExtraArgs(extraArgs),
      mWaitForBarrier(waitForBarrier),
      mBarrierName(barrierName) {}

CServiceProcess::~CServiceProcess() = default;

int CServiceProcess::prepare(ACE_Process_Options& options) {
  options.command_line("%s %s -s %s", mAppPath.c_str(), mExtraArgs.c_str(), mProcessName.c_str());
  if (!mWorkingDir.empty()) options.working_directory(mWorkingDir.c_str());
  return 0;
}

int CServiceProcess::StartTalixService() {
  // A relative program path means the launcher's directory, not the working
  // directory the service is given.
  std::error_code ignored;
  const std::string appPath = std::filesystem::absolute(mAppPath, ignored).string();

  // Arguments go to the program as they are: no shell ever sees them.
  std::vector<std::string> args{mAppPath};
  std::istringstream extra(mExtraArgs);
  for (std::string word; extra >> word;) args.push_back(word);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const char* workingDir = mWorkingDir.empty() ? nullptr : mWorkingDir.c_str();
  const std::vector<char*> envp = serviceEnvironment();

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  // A client that closed its standard descriptors gets the pipe there; keep
  // it clear of 0-2, which the service's side replaces.
  for (int& fd : report) {
    if (fd > STDERR_FILENO) continue;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) {
      const int error = errno;
      ::close(report[0]);
      ::close(report[1]);
      return error;
    }
    ::close(fd);
    fd = moved;
  }
  const pid_t middle = ::fork();
  if (middle < 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return error;
  }
  if (middle == 0) {
    // The intermediate process: starts the service and ends at once, so the
    // service is never a child of the launcher (no zombie while the launcher
    // runs on; init or the session's subreaper reaps it).
    ::close(report[0]);
    const pid_t service = ::fork();
    if (service == 0) execService(report[1], appPath.c_str(), argv.data(), envp.data(), workingDir);
    if (service < 0) {
      sendReport(report[1], tReport::kError, errno);
    } else {
      sendReport(report[1], tReport::kPid, service);
    }
    ::_exit(0);
  }

  ::close(report[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // Read until both processes have let go of the pipe: the intermediate by
  // ending, the service by its exec (or by reporting why it failed).
  pid_t pid = -1;
  int error = 0;
  tReport message{};
  for (;;) {
    const ssize_t got = ::read(report[0], &message, sizeof message);
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(sizeof message)) break;
    if (message.kind == tReport::kPid) pid = message.value;
    if (message.kind == tReport::kError) error = message.value;
  }
  ::close(report[0]);
  if (error == 0 && pid <= 0) error = ECHILD;
  if (error != 0) return error;
  mStartedPid = pid;
  child_id_ = pid;

  if (mWaitForBarrier) {
    KoPorting::CBarrierWaiter waiter(mBarrierName, KoCORBAUtils::kBarrierPollMs,
                                     KoCORBAUtils::kBarrierAttempts);
    waiter.Wait();
  }
  return 0;
}
