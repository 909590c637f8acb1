/*
 * Runs commands through the child-process helper under one time limit, and swaps the calling
 * thread's network namespace for a fresh one and back.
 */
#include "NetTestSupport.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>

#include "support/CChildProcess.h"

namespace NetTest {
namespace {

// An ip command that takes longer has hung.
constexpr std::chrono::seconds kCommandTimeout(60);

}  // namespace

int Run(const std::vector<std::string>& words, std::string* output) {
  return TalixTest::RunCommand(words, output, kCommandTimeout);
}

bool CanManageNetwork() {
  if (geteuid() != 0) return false;
  std::string version;
  return Run({"ip", "-V"}, &version) == 0;
}

CScratchNetns::CScratchNetns() {
  // The thread's own entry, not the process's, because unshare and setns move only the calling
  // thread.
  mOriginal = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (mOriginal < 0) return;
  if (unshare(CLONE_NEWNET) != 0) return;
  mOk = true;
}

CScratchNetns::~CScratchNetns() {
  if (mOriginal >= 0) {
    if (mOk) setns(mOriginal, CLONE_NEWNET);
    close(mOriginal);
  }
}

}  // namespace NetTest
