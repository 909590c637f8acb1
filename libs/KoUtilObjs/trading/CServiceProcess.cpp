#include "trading/CServiceProcess.h"

#include "platform/KoPorting.h"
#include "trading/KoCORBAUtils.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <vector>

extern char** environ;

const char* const CServiceProcess::kDefaultBarrierName = KoCORBAUtils::kDiscoveryBarrierName;

namespace {

// Owners of the posix_spawn attribute objects.
class CSpawnAttr {
 public:
  CSpawnAttr() { mOk = posix_spawnattr_init(&mAttr) == 0; }
  ~CSpawnAttr() {
    if (mOk) posix_spawnattr_destroy(&mAttr);
  }
  CSpawnAttr(const CSpawnAttr&) = delete;
  CSpawnAttr& operator=(const CSpawnAttr&) = delete;
  bool ok() const { return mOk; }
  posix_spawnattr_t* get() { return &mAttr; }

 private:
  posix_spawnattr_t mAttr;
  bool mOk = false;
};

class CSpawnActions {
 public:
  CSpawnActions() { mOk = posix_spawn_file_actions_init(&mActions) == 0; }
  ~CSpawnActions() {
    if (mOk) posix_spawn_file_actions_destroy(&mActions);
  }
  CSpawnActions(const CSpawnActions&) = delete;
  CSpawnActions& operator=(const CSpawnActions&) = delete;
  bool ok() const { return mOk; }
  posix_spawn_file_actions_t* get() { return &mActions; }

 private:
  posix_spawn_file_actions_t mActions;
  bool mOk = false;
};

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

CServiceProcess::~CServiceProcess() {
  // The service outlives this object; only an already finished one is reaped.
  if (mStartedPid > 0) {
    int status = 0;
    ::waitpid(mStartedPid, &status, WNOHANG);
  }
}

int CServiceProcess::prepare(ACE_Process_Options& options) {
  options.command_line("%s %s -s %s", mAppPath.c_str(), mExtraArgs.c_str(), mProcessName.c_str());
  if (!mWorkingDir.empty()) options.working_directory(mWorkingDir.c_str());
  return 0;
}

int CServiceProcess::StartTalixService() {
  // Arguments go to the program as they are: no shell ever sees them.
  std::vector<std::string> args{mAppPath};
  std::istringstream extra(mExtraArgs);
  for (std::string word; extra >> word;) args.push_back(word);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  CSpawnAttr attr;
  CSpawnActions actions;
  if (!attr.ok() || !actions.ok()) return ENOMEM;

  // A session of its own, so that the service does not end with the
  // launching terminal or process group; default signal handling and an
  // empty signal mask rather than whatever the launcher had.
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(attr.get(), &none);
  posix_spawnattr_setsigdefault(attr.get(), &all);
  posix_spawnattr_setflags(attr.get(),
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (!mWorkingDir.empty()) {
    posix_spawn_file_actions_addchdir_np(actions.get(), mWorkingDir.c_str());
  }

  pid_t pid = -1;
  const int rc =
      posix_spawn(&pid, mAppPath.c_str(), actions.get(), attr.get(), argv.data(), environ);
  if (rc != 0) return rc;
  mStartedPid = pid;
  child_id_ = pid;

  if (mWaitForBarrier) {
    KoPorting::CBarrierWaiter waiter(mBarrierName, KoCORBAUtils::kBarrierPollMs,
                                     KoCORBAUtils::kBarrierAttempts);
    waiter.Wait();
  }
  return 0;
}
