// The launcher: starting the service program without a shell, detached from
// the launcher (no descriptor, no zombie), waiting for its barrier, and the
// once-per-process rule of StartCORBAWorld.
#include "TradingTestSupport.h"
#include "support/CForkedChild.h"
#include "support/PrivateConfig.h"

#include "logging/CKoThreadInfo.h"
#include "platform/CBarrier.h"
#include "platform/CKoRegistry.h"
#include "platform/KoPrefKeys.h"
#include "trading/CServiceProcess.h"
#include "trading/KoCORBAUtils.h"

#include <ace/Log_Msg.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// One line the stand-in appends per start.
struct tStart {
  pid_t pid = -1;
  std::string cwd;
  int argc = 0;
  bool ownSession = false;
  std::string managerVariables;  // the systemd variables it inherited, "-" for none
};

// The parent process id of pid, from /proc; -1 when it cannot be read.
pid_t parentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const std::string::size_type close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 1));
  char state = 0;
  pid_t parent = -1;
  fields >> state >> parent;
  return parent;
}

// True when fd reaches end of file within the bound (all writers gone).
bool endOfFileWithin(int fd, std::chrono::milliseconds bound) {
  const auto end = Clock::now() + bound;
  char buffer[256];
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
    if (::read(fd, buffer, sizeof buffer) == 0) return true;
  }
  return false;
}

// Places the stand-in as <dir>/TalixDiscovery and kills what it started.
// Barrier names of this process live in a private runtime folder, so that the
// stand-in may lower the service's own barrier without any real service or
// other test seeing it.
class LauncherTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    TalixTest::UsePrivateConfig(TalixTest::kConfigHome);
    TalixTest::UsePrivateConfig(TalixTest::kRuntimeDir);
  }

  void SetUp() override {
    mMarker = mScratch.path() + "/starts.txt";
    mBarrier = "com.ostrel.trading-test." + std::to_string(::getpid()) + ".barrier";
    ::setenv("TRADING_STANDIN_MARKER", mMarker.c_str(), 1);
    ::unsetenv("TRADING_STANDIN_BARRIER");
    ::setenv("TRADING_STANDIN_LIFETIME_MS", "60000", 1);
    ACE_LOG_MSG->msg_ostream(&mFrameworkLog, 0);
    ACE_LOG_MSG->set_flags(ACE_Log_Msg::OSTREAM);
  }

  void TearDown() override {
    KoCORBAUtils::StopCORBAWorld();
    for (const tStart& s : starts()) {
      ::kill(s.pid, SIGKILL);
      int status = 0;
      ::waitpid(s.pid, &status, 0);
    }
    ACE_LOG_MSG->clr_flags(ACE_Log_Msg::OSTREAM);
    ACE_LOG_MSG->msg_ostream(nullptr, 0);
  }

  // Installs the stand-in as the service program in dir (created).
  std::string install(const std::string& dir) {
    fs::create_directories(dir);
    const std::string program = dir + "/TalixDiscovery";
    fs::copy_file(TRADING_STANDIN_PATH, program, fs::copy_options::overwrite_existing);
    ::chmod(program.c_str(), 0755);
    return program;
  }

  std::vector<tStart> starts() const {
    std::vector<tStart> result;
    std::ifstream in(mMarker);
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      tStart s;
      int session = 0;
      fields >> s.pid >> s.argc >> session >> s.managerVariables;
      std::getline(fields >> std::ws, s.cwd);
      s.ownSession = session == 1;
      result.push_back(s);
    }
    return result;
  }

  std::vector<tStart> waitForStarts(std::size_t n) const {
    const auto end = Clock::now() + std::chrono::seconds(5);
    std::vector<tStart> s = starts();
    while (s.size() < n && Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      s = starts();
    }
    return s;
  }

  static std::string instanceText() {
    CKoRegistry registry;
    return registry.FindStringEntry(KoPrefKeys::kDiscoveryInstance);
  }

  TalixTest::CTempDir mScratch;
  std::string mMarker;
  std::string mBarrier;
  std::ostringstream mFrameworkLog;
};

TEST_F(LauncherTest, StartsTheProgramInItsOwnSessionAndWaitsForItsBarrier) {
  // A directory name that a shell would take for commands.
  const std::string dir = mScratch.path() + "/it's $(touch pwned); `touch pwned2` & dir";
  const std::string program = install(dir);
  ::setenv("TRADING_STANDIN_BARRIER", mBarrier.c_str(), 1);

  CServiceProcess process("TalixDiscovery", dir, program, "", true, mBarrier);
  EXPECT_EQ(process.StartTalixService(), 0);
  // The barrier is held lowered by the program, so no one else can own it.
  std::unique_ptr<KoPorting::CBarrier> mine(KoPorting::CBarrier::Create(mBarrier, true));
  EXPECT_EQ(mine, nullptr);

  const std::vector<tStart> s = waitForStarts(1);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].pid, process.StartedPid());
  EXPECT_EQ(fs::path(s[0].cwd), fs::path(dir));
  EXPECT_EQ(s[0].argc, 1);
  EXPECT_TRUE(s[0].ownSession);
  // Not a child of the launcher: it can never be left a zombie of it.
  EXPECT_NE(parentOf(s[0].pid), ::getpid());
  for (const char* stray : {"pwned", "pwned2"}) {
    EXPECT_FALSE(fs::exists(fs::path(mScratch.path()) / stray));
    EXPECT_FALSE(fs::exists(fs::path(dir) / stray));
    EXPECT_FALSE(fs::exists(fs::current_path() / stray));
  }
}

// An application that runs as a systemd unit has its manager's variables; the
// service it launches is not that unit and must not notify its manager or take
// its sockets. The caller's other variables reach the service.
TEST_F(LauncherTest, ServiceInheritsNoneOfTheCallersSystemdVariables) {
  const std::string program = install(mScratch.path() + "/bin");
  const char* const names[] = {"NOTIFY_SOCKET", "WATCHDOG_PID", "WATCHDOG_USEC",
                               "LISTEN_FDS",    "LISTEN_PID",   "LISTEN_FDNAMES"};
  for (const char* name : names) ::setenv(name, "1", 1);
  // Names that only begin like them are other variables.
  ::setenv("NOTIFY_SOCKETS", "kept", 1);
  ::setenv("TRADING_STANDIN_BARRIER", mBarrier.c_str(), 1);
  CServiceProcess process("TalixDiscovery", "", program, "", true, mBarrier);
  const int started = process.StartTalixService();
  for (const char* name : names) ::unsetenv(name);
  ::unsetenv("NOTIFY_SOCKETS");
  ASSERT_EQ(started, 0);

  const std::vector<tStart> s = waitForStarts(1);
  ASSERT_EQ(s.size(), 1u);
  // The barrier was seen: the marker and barrier variables came through.
  EXPECT_EQ(s[0].managerVariables, "-");
  std::ifstream environment("/proc/" + std::to_string(s[0].pid) + "/environ");
  std::string entries((std::istreambuf_iterator<char>(environment)),
                      std::istreambuf_iterator<char>());
  EXPECT_NE(entries.find(std::string("NOTIFY_SOCKETS=kept") + '\0'), std::string::npos);
}

TEST_F(LauncherTest, GivesUpOnABarrierThatIsNeverLowered) {
  const std::string program = install(mScratch.path() + "/bin");
  const auto start = Clock::now();
  CServiceProcess process("TalixDiscovery", "", program, "", true, mBarrier);
  EXPECT_EQ(process.StartTalixService(), 0);
  const auto waited = Clock::now() - start;
  // 20 polls, 1000 ms apart, no pause after the last.
  EXPECT_GE(waited, std::chrono::milliseconds(19 * 1000));
  EXPECT_EQ(waitForStarts(1).size(), 1u);
}

TEST_F(LauncherTest, MissingOrNonExecutableProgramFailsWithoutWaiting) {
  const std::string dir = mScratch.path() + "/bin";
  fs::create_directories(dir);
  const std::string plain = dir + "/TalixDiscovery";
  std::ofstream(plain) << "#!/bin/sh\ntouch " << mScratch.path() << "/ran\n";
  ::chmod(plain.c_str(), 0644);
  const struct {
    std::string path;
    int error;
  } cases[] = {{dir + "/Missing", ENOENT}, {plain, EACCES}, {dir, EACCES}};
  for (const auto& c : cases) {
    const auto start = Clock::now();
    CServiceProcess process("TalixDiscovery", "", c.path, "", true, mBarrier);
    EXPECT_EQ(process.StartTalixService(), c.error) << c.path;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10)) << c.path;
    EXPECT_EQ(process.StartedPid(), -1);
  }
  EXPECT_FALSE(fs::exists(mScratch.path() + "/ran"));

  // Through StartCORBAWorld: the framework error line, and a failed launch
  // is not remembered: once the program is there, the next call starts it.
  ::setenv("TRADING_STANDIN_BARRIER", KoCORBAUtils::kDiscoveryBarrierName, 1);
  mFrameworkLog.str("");
  KoCORBAUtils::StartCORBAWorld((mScratch.path() + "/nowhere").c_str());
  EXPECT_NE(mFrameworkLog.str().find("Error activating Discovery Service process\n"),
            std::string::npos)
      << mFrameworkLog.str();
  mFrameworkLog.str("");
  install(mScratch.path() + "/nowhere");
  KoCORBAUtils::StartCORBAWorld((mScratch.path() + "/nowhere").c_str());
  EXPECT_EQ(waitForStarts(1).size(), 1u);
  EXPECT_EQ(mFrameworkLog.str().find("Error activating"), std::string::npos);
}

TEST_F(LauncherTest, StartCORBAWorldTakesARelativeDirectoryFromTheCallersDirectory) {
  install(mScratch.path() + "/bin");
  ::setenv("TRADING_STANDIN_BARRIER", KoCORBAUtils::kDiscoveryBarrierName, 1);
  const fs::path before = fs::current_path();
  fs::current_path(mScratch.path());
  mFrameworkLog.str("");
  KoCORBAUtils::StartCORBAWorld("bin");
  fs::current_path(before);

  const std::vector<tStart> s = waitForStarts(1);
  ASSERT_EQ(s.size(), 1u) << mFrameworkLog.str();
  EXPECT_EQ(fs::path(s[0].cwd), fs::path(mScratch.path()) / "bin");
  EXPECT_EQ(mFrameworkLog.str().find("Error activating"), std::string::npos);
}

// A client whose output goes to a pipe (a CI runner, "client | tee log", an
// IDE) sees end of file as soon as it exits, although the service it started
// runs on: the service holds neither its standard descriptors nor any other
// descriptor the client left open across exec.
TEST_F(LauncherTest, ServiceKeepsNoDescriptorOfTheClient) {
  const std::string program = install(mScratch.path() + "/bin");
  const struct {
    const char* what;
    int fd;
  } cases[] = {{"stdout", STDOUT_FILENO}, {"stderr", STDERR_FILENO}, {"descriptor 9", 9}};
  std::size_t started = 0;
  for (const auto& c : cases) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    TalixTest::CForkedChild client([&](int) {
      // The client: its descriptor c.fd is the pipe, not close-on-exec.
      ::close(pipeFds[0]);
      if (pipeFds[1] != c.fd) {
        ::dup2(pipeFds[1], c.fd);
        ::close(pipeFds[1]);
      }
      CServiceProcess process("TalixDiscovery", "", program, "", false);
      return process.StartTalixService() == 0 ? 0 : 1;
    });
    ::close(pipeFds[1]);
    EXPECT_EQ(client.Wait(), 0) << c.what;

    EXPECT_TRUE(endOfFileWithin(pipeFds[0], std::chrono::seconds(5)))
        << "the service holds the client's " << c.what;
    ::close(pipeFds[0]);
    const std::vector<tStart> s = waitForStarts(++started);
    ASSERT_EQ(s.size(), started) << c.what;
    EXPECT_EQ(::kill(s.back().pid, 0), 0) << "the service should still run";
  }
}

TEST_F(LauncherTest, StartCORBAWorldLaunchesOncePerProcessUntilStopped) {
  const std::string dir = mScratch.path() + "/apps";
  install(dir);
  ::setenv("TRADING_STANDIN_BARRIER", KoCORBAUtils::kDiscoveryBarrierName, 1);

  CKoRegistry registry;
  registry.AddStringEntry(KoPrefKeys::kDiscoveryInstance, "old");
  KoCORBAUtils::StartCORBAWorld(dir.c_str());
  ASSERT_EQ(waitForStarts(1).size(), 1u);
  const std::string first = instanceText();
  EXPECT_NE(first, "old");
  std::size_t used = 0;
  const long long seconds = std::stoll(first, &used);
  EXPECT_EQ(used, first.size());
  EXPECT_NEAR(static_cast<double>(seconds),
              static_cast<double>(static_cast<int32_t>(static_cast<uint32_t>(std::time(nullptr)))),
              5.0);

  // Again: only the instance text is written.
  registry.AddStringEntry(KoPrefKeys::kDiscoveryInstance, "old");
  KoCORBAUtils::StartCORBAWorld(dir.c_str());
  EXPECT_NE(instanceText(), "old");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(starts().size(), 1u);

  // After StopCORBAWorld thread names are gone and a new start launches again.
  CKoThreadInfo::Instance()->Init("named");
  KoCORBAUtils::StopCORBAWorld();
  EXPECT_EQ(CKoThreadInfo::Instance()->GetName(), "");
  KoCORBAUtils::StartCORBAWorld((dir + "/").c_str());
  const std::vector<tStart> s = waitForStarts(2);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_NE(s[0].pid, s[1].pid);
  EXPECT_EQ(fs::path(s[1].cwd), fs::path(dir));
}

}  // namespace
