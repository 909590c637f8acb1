/*
 * Gives toolkit tests private folders, one shared ORB, child processes on pipes and a capture of
 * network log records. The folders are set through environment variables, which children started
 * later inherit, so the Use functions belong before anything that reads those variables.
 * CLogCapture::Start() writes the logging preferences and starts logging on the shared ORB, while
 * a thread of its own collects datagrams into a list that Count() and WaitFor() search under a
 * lock. An ORB in use by a capture must outlive it, so ShutdownORB() comes after the capture's
 * destruction.
 */
#include "ToolkitTestSupport.h"

#include "logging/LoggerUtils.h"
#include "platform/CKoRegistry.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

// POSIX leaves this declaration to the program. It carries the variables set with setenv here on
// to the children.
extern char** environ;

namespace ToolkitTest {

namespace {

// Also bounds how long the receiving thread takes to notice mStop, and so the join in the
// destructor.
constexpr int kReceivePollMs = 100;
// More than the largest UDP payload over IPv4 (65507 bytes), so no record is cut.
constexpr std::size_t kMaxDatagramBytes = 65536;

// Both are nil before the first ORB() call and again after ShutdownORB().
CORBA::ORB_var sORB;
PortableServer::POA_var sRootPOA;

// mkdtemp replaces the six X in place and makes the directory with mode 0700.
std::string makeTempDir(const char* stem) {
  std::string pattern = (std::filesystem::temp_directory_path() / stem).string() + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// A private directory of the process, removed at exit.
struct CPrivateDir {
  // Empty until the directory is made, which also tells the Use functions whether to make one.
  std::string path;
  ~CPrivateDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};
CPrivateDir sConfigHome;
CPrivateDir sRuntimeDir;

}  // namespace

void UsePrivateConfigHome() {
  if (!sConfigHome.path.empty()) return;
  sConfigHome.path = makeTempDir("toolkit-xdg-");
  ::setenv("XDG_CONFIG_HOME", sConfigHome.path.c_str(), 1);
}

void UsePrivateRuntimeDir() {
  if (!sRuntimeDir.path.empty()) return;
  sRuntimeDir.path = makeTempDir("toolkit-run-");  // mode 0700, as a runtime folder must be
  ::setenv("XDG_RUNTIME_DIR", sRuntimeDir.path.c_str(), 1);
}

CORBA::ORB_ptr ORB() {
  if (CORBA::is_nil(sORB)) {
    int argc = 0;
    char* argv[] = {nullptr};
    // The empty port lets the system choose a free one, so test processes running in parallel do
    // not collide.
    const char* options[][2] = {{"endPoint", "giop:tcp:127.0.0.1:"}, {nullptr, nullptr}};
    sORB = CORBA::ORB_init(argc, argv, "omniORB4", options);
    CORBA::Object_var object = sORB->resolve_initial_references("RootPOA");
    sRootPOA = PortableServer::POA::_narrow(object);
    // A POA manager starts in the holding state, where requests queue up; they are dispatched only
    // after activate().
    PortableServer::POAManager_var manager = sRootPOA->the_POAManager();
    manager->activate();
  }
  // The caller borrows this pointer: in() adds no reference, so a _var that is to keep it needs
  // _duplicate.
  return sORB.in();
}

PortableServer::POA_ptr RootPOA() {
  ORB();
  return sRootPOA.in();
}

void ShutdownORB() {
  if (CORBA::is_nil(sORB)) return;
  // With both variables nil again, a later ORB() call builds a new ORB and root POA.
  sRootPOA = PortableServer::POA::_nil();
  sORB->destroy();
  sORB = CORBA::ORB::_nil();
}

CTempDir::CTempDir() : mPath(makeTempDir("toolkit-")) {}

CTempDir::~CTempDir() {
  std::error_code ec;
  std::filesystem::remove_all(mPath, ec);
}

CChildProcess::CChildProcess(const std::string& program, const std::vector<std::string>& args) {
  int in[2], out[2];
  // Close-on-exec keeps the parent's ends out of the child. A child holding the write end of its
  // own stdin would never see end of file there.
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 do not carry the close-on-exec flag, so stdin and stdout stay open in
  // the program.
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into the strings of all, which must stay unchanged until posix_spawn
  // returns.
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // The result is an error number, not -1 with errno, and the path is used as given, without a
  // PATH search.
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  mStdin = in[1];
  mStdout = ::fdopen(out[0], "r");
  // A constructor that throws gets no destructor call, so the parent's ends are closed here.
  if (rc != 0) {
    ::close(mStdin);
    std::fclose(mStdout);
    throw std::runtime_error("cannot start " + program);
  }
  mPid = pid;
}

CChildProcess::~CChildProcess() {
  if (mStdin >= 0) ::close(mStdin);
  if (mPid > 0) {
    ::kill(mPid, SIGTERM);
    int status = 0;
    // 100 rounds of 50 ms make the 5 s. Once the child is reaped, the next waitpid returns -1
    // rather than 0, so Kill() is skipped.
    for (int i = 0; i < 100 && ::waitpid(mPid, &status, WNOHANG) == 0; ++i) ::usleep(50000);
    if (::waitpid(mPid, &status, WNOHANG) == 0) Kill();
  }
  if (mStdout) std::fclose(mStdout);
}

bool CChildProcess::ReadLine(std::string& line) {
  // A line longer than 8191 bytes is returned in pieces by successive calls.
  char buffer[8192];
  if (!std::fgets(buffer, sizeof buffer, mStdout)) return false;
  line = buffer;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return true;
}

void CChildProcess::Kill() {
  if (mPid <= 0) return;
  ::kill(mPid, SIGKILL);
  int status = 0;
  ::waitpid(mPid, &status, 0);
  // Keeps a second Kill() and the destructor from signalling a process id that may already belong
  // to another process.
  mPid = -1;
}

CLogCapture::~CLogCapture() {
  KoLogger::StopLogging();
  // The thread polls mSocket, so it must have ended before the socket is closed.
  mStop = true;
  if (mThread.joinable()) mThread.join();
  if (mSocket >= 0) ::close(mSocket);
}

void CLogCapture::Start() {
  mSocket = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (mSocket < 0) throw std::runtime_error("socket failed");
  // Lets several test processes bind the same group and port at once.
  int one = 1;
  ::setsockopt(mSocket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(kLogPort);
  local.sin_addr.s_addr = inet_addr(kLogGroup);
  // On a throw the socket stays in mSocket, and the destructor closes it.
  if (::bind(mSocket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    throw std::runtime_error("bind failed");
  }
  ip_mreq join{};
  join.imr_multiaddr.s_addr = inet_addr(kLogGroup);
  join.imr_interface.s_addr = inet_addr("127.0.0.1");
  if (::setsockopt(mSocket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) {
    throw std::runtime_error("IP_ADD_MEMBERSHIP failed");
  }
  mThread = std::thread([this] { receive(); });

  // These entries go to the preferences in force, so call UsePrivateConfigHome() first to leave
  // the user's own alone.
  CKoRegistry registry;
  registry.AddStringEntry(std::vector<std::string>{"Logging"}, "NetworkEnabled", "1");
  registry.AddStringEntry(std::vector<std::string>{"Discovery"}, "IPAddressOnTalixSubNet",
                          "127.0.0.1");
  registry.AddStringEntry("Talix/Multicast", "Logger", kLogGroup);
  registry.AddStringEntry("Talix/Multicast", "LoggerPort", std::to_string(kLogPort));
  mThreadName = "toolkit-test-" + std::to_string(::getpid());
  KoLogger::InitLogging(ORB(), mThreadName.c_str());
}

void CLogCapture::receive() {
  std::vector<char> buffer(kMaxDatagramBytes);
  while (!mStop) {
    pollfd p{mSocket, POLLIN, 0};
    // A timeout (0) and an error (-1) both lead back to the check of mStop.
    if (::poll(&p, 1, kReceivePollMs) <= 0) continue;
    const ssize_t n = ::recv(mSocket, buffer.data(), buffer.size(), 0);
    if (n <= 0) continue;
    std::string datagram(buffer.data(), static_cast<std::size_t>(n));
    if (datagram.find(mThreadName) == std::string::npos) continue;
    std::lock_guard<std::mutex> guard(mLock);
    mRecords.push_back(std::move(datagram));
  }
}

int CLogCapture::Count(const std::string& text) {
  std::lock_guard<std::mutex> guard(mLock);
  int n = 0;
  // A record counts once, however often it contains text.
  for (const std::string& r : mRecords) n += r.find(text) != std::string::npos ? 1 : 0;
  return n;
}

int CLogCapture::WaitFor(const std::string& text, int n, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  // Counted before the clock is looked at, so a zero timeout still gives the present count. The
  // lock is free during the sleeps, which lets receive() add records.
  int count = Count(text);
  while (count < n && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    count = Count(text);
  }
  return count;
}

void CLogCapture::Clear() {
  // Datagrams still waiting in the socket are added after this, so a late record can follow a
  // Clear().
  std::lock_guard<std::mutex> guard(mLock);
  mRecords.clear();
}

}  // namespace ToolkitTest
