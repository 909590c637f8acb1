// Starts the discovery service program in the background and waits until it
// announces that it is ready.
#pragma once

#include <ace/Process.h>

#include <string>

class CServiceProcess : public ACE_Process {
 public:
  // processName: the service's name; workingDir: where it runs (empty: the
  // caller's directory); appPath: the program to start; extraArgs: extra
  // arguments, separated by blanks; waitForBarrier: after a successful start,
  // wait for barrierName to be lowered.
  CServiceProcess(const std::string& processName, const std::string& workingDir,
                  const std::string& appPath, const std::string& extraArgs, bool waitForBarrier,
                  const std::string& barrierName = kDefaultBarrierName);
  // Does not stop the started program (it is no child of this process).
  ~CServiceProcess() override;

  // ACE_Process hook for spawning through ACE: command line
  // "<appPath> <extraArgs> -s <processName>" and the working directory.
  // Returns 0.
  int prepare(ACE_Process_Options& options) override;

  // Starts appPath (a relative path is taken from the caller's directory)
  // without a shell, with extraArgs as its arguments, in a session of its own
  // and its working directory set to workingDir. The service is a grandchild
  // (double fork), so it is never left as a zombie of the caller; its standard
  // input, output and error are /dev/null and it inherits no other descriptor
  // of the caller. It inherits the caller's environment except the variables
  // by which systemd addresses the caller itself (NOTIFY_SOCKET, WATCHDOG_PID,
  // WATCHDOG_USEC, LISTEN_FDS, LISTEN_PID, LISTEN_FDNAMES). Then, if asked, waits for the barrier
  // (polls 1000 ms apart, at most 20). Returns 0 on a successful start; otherwise a non-zero errno
  // value (ENOENT for a missing program, EACCES for one that is not
  // executable), without waiting.
  int StartTalixService();

  // Process id of the started program, or -1 before a successful start.
  pid_t StartedPid() const { return mStartedPid; }

  static const char* const kDefaultBarrierName;

 private:
  std::string mProcessName;
  std::string mWorkingDir;
  std::string mAppPath;
  std::string mExtraArgs;
  bool mWaitForBarrier;
  std::string mBarrierName;
  pid_t mStartedPid = -1;
};
