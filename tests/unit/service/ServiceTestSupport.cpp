/*
 * Gives service tests a private preferences folder, a runner for external programs that can
 * capture their stdout, a check for root and the ip tool, and a scratch network namespace. The
 * check uses the runner; the namespace lasts from construction to destruction.
 */
#include "ServiceTestSupport.h"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace ServiceTest {

const std::string& UsePrivatePreferences() {
  // The initialiser runs once per process, so later calls return the same folder and leave the
  // environment alone.
  static const std::string dir = [] {
    char pattern[] = "/tmp/talix-service-test-XXXXXX";
    const char* made = mkdtemp(pattern);
    std::string path = made ? made : "/tmp";
    setenv("XDG_CONFIG_HOME", path.c_str(), 1);
    return path;
  }();
  return dir;
}

int Run(const std::vector<std::string>& words, std::string* output) {
  std::vector<char*> argv;
  for (const auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);

  int pipeFds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output) {
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  }
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Without this close the parent itself would hold a write end, and the read loop would never
  // reach end of file.
  if (output) close(pipeFds[1]);
  if (rc != 0) {
    if (output) close(pipeFds[0]);
    return -1;
  }
  if (output) {
    char buf[4096];
    ssize_t n;
    while ((n = read(pipeFds[0], buf, sizeof buf)) > 0) output->append(buf, n);
    close(pipeFds[0]);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool CanManageNetwork() {
  if (geteuid() != 0) return false;
  std::string version;
  return Run({"ip", "-V"}, &version) == 0;
}

CScratchNetns::CScratchNetns() {
  mOriginal = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (mOriginal < 0) return;
  if (unshare(CLONE_NEWNET) != 0) return;
  mOk = true;
}

CScratchNetns::~CScratchNetns() {
  if (mOriginal >= 0) {
    // setns moves only the calling thread, so destroy the object on the thread that made it.
    if (mOk) setns(mOriginal, CLONE_NEWNET);
    close(mOriginal);
  }
}

}  // namespace ServiceTest
