/*
 * Forks the test process to run a function in the child and lets the parent read its report
 * through a pipe. The child leaves through _exit with the function's result; the parent reads with
 * ReadReport and collects the status once, through Wait or Kill.
 */
#include "support/CForkedChild.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace TalixTest {
namespace {

constexpr int kBodyThrewExit = 125;

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

CForkedChild::CForkedChild(const std::function<int(int reportFd)>& body) {
  int report[2];
  if (::pipe(report) != 0) throw std::runtime_error("pipe failed");
  mPid = ::fork();
  if (mPid < 0) {
    ::close(report[0]);
    ::close(report[1]);
    throw std::runtime_error("fork failed");
  }
  if (mPid == 0) {
    ::close(report[0]);
    // Stays in place when body throws, since result is then never assigned.
    int result = kBodyThrewExit;
    try {
      result = body(report[1]);
    } catch (...) {
    }
    ::_exit(result);
  }
  ::close(report[1]);
  // The parent's write end is closed by now; otherwise ReadReport would never see end of file.
  mReport = report[0];
}

CForkedChild::~CForkedChild() {
  Kill();
  if (mReport >= 0) ::close(mReport);
}

std::string CForkedChild::ReadReport(std::size_t bytes) {
  std::string text;
  char buffer[512];
  while (text.size() < bytes) {
    // Never asks for more than is still wanted: 600 bytes are read as at most 512, then the rest.
    const std::size_t want = std::min(sizeof buffer, bytes - text.size());
    const ssize_t got = ::read(mReport, buffer, want);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

// Does not read the report, so a child that writes more than the pipe holds needs ReadReport
// first. Later calls return the stored status.
int CForkedChild::Wait() {
  if (mPid > 0) {
    mStatus = reap(mPid);
    mPid = -1;
  }
  return mStatus;
}

void CForkedChild::Kill() {
  if (mPid <= 0) return;
  ::kill(mPid, SIGKILL);
  mStatus = reap(mPid);
  mPid = -1;
}

}  // namespace TalixTest
