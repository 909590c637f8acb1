#include "trading/CServiceProcess.h"

#include "platform/CBarrier.h"
#include "platform/CFileDescriptor.h"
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

// The program's argument vector: the path as given, then the words of the
// extra arguments. No shell ever sees them. Owns the texts argv points into.
class CServiceArguments {
 public:
  CServiceArguments(const std::string& program, const std::string& extraArgs) : mWords{program} {
    std::istringstream extra(extraArgs);
    for (std::string word; extra >> word;) mWords.push_back(word);
    for (std::string& word : mWords) mArgv.push_back(word.data());
    mArgv.push_back(nullptr);
  }
  CServiceArguments(const CServiceArguments&) = delete;
  CServiceArguments& operator=(const CServiceArguments&) = delete;
  char* const* argv() const { return mArgv.data(); }

 private:
  std::vector<std::string> mWords;
  std::vector<char*> mArgv;
};

// What the service's side of the fork execs, all made before the fork.
struct tLaunch {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* workingDir;  // nullptr: stay where the launcher is
};

// A close-on-exec pipe whose ends both lie above the standard descriptors: a
// client that closed its standard descriptors would otherwise get the pipe
// there, and the service's side replaces 0-2. Returns 0, or the errno value.
int openReportPipe(CFileDescriptor& readEnd, CFileDescriptor& writeEnd) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return errno;
  readEnd.reset(ends[0]);
  writeEnd.reset(ends[1]);
  for (CFileDescriptor* end : {&readEnd, &writeEnd}) {
    if (end->get() > STDERR_FILENO) continue;
    const int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return errno;
    end->reset(moved);
  }
  return 0;
}

// The intermediate process: starts the service and ends at once, so the
// service is never a child of the launcher (no zombie while the launcher runs
// on; init or the session's subreaper reaps it). Reports the service's pid, or
// why it could not fork, on reportFd. Never returns. Async-signal-safe.
[[noreturn]] void runIntermediate(int reportFd, const tLaunch& launch) {
  const pid_t service = ::fork();
  if (service == 0) execService(reportFd, launch.path, launch.argv, launch.envp, launch.workingDir);
  if (service < 0) {
    sendReport(reportFd, tReport::kError, errno);
  } else {
    sendReport(reportFd, tReport::kPid, service);
  }
  ::_exit(0);
}

// What the launcher learned: the service's pid, or the errno value of the
// step that failed (ECHILD when neither came).
struct tOutcome {
  pid_t pid = -1;
  int error = 0;
};

// Reads reports until both processes have let go of the pipe: the
// intermediate by ending, the service by its exec (or by reporting why it
// failed).
tOutcome readOutcome(int fd) {
  tOutcome outcome;
  tReport message{};
  for (;;) {
    const ssize_t got = ::read(fd, &message, sizeof message);
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(sizeof message)) break;
    if (message.kind == tReport::kPid) outcome.pid = message.value;
    if (message.kind == tReport::kError) outcome.error = message.value;
  }
  if (outcome.error == 0 && outcome.pid <= 0) outcome.error = ECHILD;
  return outcome;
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
  // Everything the child needs is built before the fork: between fork and exec
  // only async-signal-safe calls are allowed.
  CServiceArguments args(mAppPath, mExtraArgs);
  const std::vector<char*> envp = serviceEnvironment();
  tLaunch launch{appPath.c_str(), args.argv(), envp.data(),
                 mWorkingDir.empty() ? nullptr : mWorkingDir.c_str()};

  CFileDescriptor readEnd;
  CFileDescriptor writeEnd;
  if (const int error = openReportPipe(readEnd, writeEnd)) return error;
  const pid_t middle = ::fork();
  if (middle < 0) return errno;
  if (middle == 0) {
    readEnd.reset();
    runIntermediate(writeEnd.get(), launch);
  }
  writeEnd.reset();
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  const tOutcome outcome = readOutcome(readEnd.get());
  if (outcome.error != 0) return outcome.error;
  mStartedPid = outcome.pid;
  child_id_ = outcome.pid;

  if (mWaitForBarrier) {
    KoPorting::CBarrierWaiter waiter(mBarrierName, KoCORBAUtils::kBarrierPollMs,
                                     KoCORBAUtils::kBarrierAttempts);
    waiter.Wait();
  }
  return 0;
}
