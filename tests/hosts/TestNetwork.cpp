/*
 * Builds a small network on one machine from Linux network namespaces. Each host is a namespace
 * whose eth0 is one end of a veth pair; the other end is attached to the bridge of its subnet, and
 * a router namespace joins the bridges when there are several. Names derive from the pid of the
 * test process, addresses from the position of the host, so building, relinking and teardown
 * compute the same ones independently. The constructor first sweeps what ended processes left
 * behind, then builds; programs run inside the hosts log to a work directory that lasts until
 * TearDown.
 */
#include "TestNetwork.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/CChildProcess.h"

extern char** environ;

namespace {

// Kept short because Linux limits interface names to 15 characters: with a seven-digit pid,
// tlx4194304br takes 12.
const char* const kNamePrefix = "tlx";
const char* const kSubnetPrefix = "10.77.";
// Hosts count up from .1 and there are at most eight, so .254 cannot collide with one.
const char* const kRouterHostPart = "254";
const int kMaxHosts = 8;
const char* const kMulticastRoute = "224.0.0.0/4";
const int kCommandTimeoutMs = 20000;

// A network enters before build() and leaves at the end of TearDown, so half-built ones are listed
// too.
std::vector<CTestNetwork*> sLiveNetworks;

// Starts words[0], looked up in PATH, without waiting. Returns the pid, which the caller has to
// reap, or -1. A negative descriptor leaves that stream as inherited from this process.
pid_t spawn(const std::vector<std::string>& words, int stdoutFd, int stderrFd) {
  std::vector<char*> argv;
  for (const auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
  if (stderrFd >= 0) posix_spawn_file_actions_adddup2(&actions, stderrFd, STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Children start with default signal handling and nothing blocked.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // An exec resets caught signals by itself, but ignored signals and the blocked mask would pass
  // to the child; a program that inherited a blocked SIGTERM would not react to Signal().
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ) != 0) pid = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits for pid at most timeoutMs; -2 when it still runs.
int waitFor(pid_t pid, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    // A child ended by a signal gives -1, the same as a failed waitpid; only -2 means that the pid
    // is still to be reaped.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0 && errno != EINTR) return -1;
    // Tested after waitpid, so even a timeout of 0 collects a child that has already ended.
    if (std::chrono::steady_clock::now() >= deadline) return -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Runs words to completion; stdout to *output. Exit status or -1.
int command(const std::vector<std::string>& words, std::string* output = nullptr,
            int timeoutMs = kCommandTimeoutMs) {
  return TalixTest::RunCommand(words, output, std::chrono::milliseconds(timeoutMs),
                               TalixTest::tStreamMode::kNull);
}

// For steps the network cannot do without: the exception leaves build() and makes the constructor
// tear down what exists so far.
void must(const std::vector<std::string>& words) {
  if (command(words) != 0) {
    std::string text;
    for (const auto& w : words) text += w + " ";
    throw std::runtime_error("test network: failed: " + text);
  }
}

void removeTree(const std::string& path) {
  if (path.empty() || path == "/") return;
  command({"rm", "-rf", "--one-file-system", path});
}

// Kills every process inside a namespace.
void killNamespaceProcesses(const std::string& ns) {
  // Asks the kernel who is in the namespace, so it also finds children that the started programs
  // left behind and that mProcesses does not list.
  std::string pids;
  command({"ip", "netns", "pids", ns}, &pids, 5000);
  std::istringstream in(pids);
  long pid;
  while (in >> pid)
    if (pid > 1) kill(static_cast<pid_t>(pid), SIGKILL);
}

void onFatalSignal(int sig) {
  for (CTestNetwork* n : sLiveNetworks) n->TearDown();
  // With the default action restored, the raised signal ends the process as that signal would
  // have, so the parent sees the true cause of death.
  signal(sig, SIG_DFL);
  raise(sig);
}

void installHandlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGABRT}) signal(sig, onFatalSignal);
}

// The pid encoded in a name tlx<pid>..., or -1.
long ownerOf(const std::string& name) {
  if (name.compare(0, strlen(kNamePrefix), kNamePrefix) != 0) return -1;
  const char* digits = name.c_str() + strlen(kNamePrefix);
  char* end = nullptr;
  const long pid = strtol(digits, &end, 10);
  // No digits after the prefix, as in "tlxbr", means no owner; otherwise parsing stops at the
  // first other character, so "tlx123h0" gives 123.
  if (end == digits) return -1;
  return pid;
}

// Signal 0 delivers nothing and only tests whether the process exists. Only ESRCH counts as gone:
// EPERM would mean a live process of another user. The pid > 0 test keeps the -1 of ownerOf from
// addressing every process.
bool ownerGone(const std::string& name) {
  const long pid = ownerOf(name);
  return pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace

// The cheap root test comes first, so ip is not run at all for an ordinary user.
bool CTestNetwork::Available() {
  return geteuid() == 0 && command({"ip", "-V"}, nullptr, 5000) == 0;
}

// Removes namespaces, links and work directories whose names carry the pid of a process that no
// longer exists, such as a test ended by SIGKILL, which no handler can catch. Networks of tests
// still running are left alone because their owner answers. Failures are ignored: a leftover
// simply waits for the next sweep.
void CTestNetwork::SweepStale() {
  std::string list;
  command({"ip", "netns", "list"}, &list, 5000);
  std::istringstream nsIn(list);
  std::string line;
  while (std::getline(nsIn, line)) {
    // A line may read "tlx123h0 (id: 0)"; the name ends at the first space, or at the line's end
    // if there is none.
    const std::string ns = line.substr(0, line.find(' '));
    if (ownerGone(ns)) {
      killNamespaceProcesses(ns);
      command({"ip", "netns", "del", ns}, nullptr, 5000);
    }
  }
  list.clear();
  command({"ip", "-o", "link", "show"}, &list, 5000);
  std::istringstream linkIn(list);
  while (std::getline(linkIn, line)) {
    // "12: tlx123br: <...>" or "13: tlx123v0@if2: <...>"
    const size_t a = line.find(": ");
    if (a == std::string::npos) continue;
    // For "13: tlx123v0@if2: <...>" this leaves "tlx123v0@if2: <...>", and the cut at the first of
    // ':', '@' or space leaves "tlx123v0".
    std::string name = line.substr(a + 2);
    name = name.substr(0, name.find_first_of(":@ "));
    if (ownerGone(name)) command({"ip", "link", "del", name}, nullptr, 5000);
  }
  if (DIR* d = opendir("/tmp")) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.compare(0, 10, "talixhosts") == 0) {
        // The pid starts after the 11 characters of "talixhosts-", matching the pattern the
        // constructor gives to mkdtemp.
        const long pid = strtol(name.c_str() + 11, nullptr, 10);
        if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
          removeTree("/tmp/" + name);
      }
    }
    closedir(d);
  }
}

CTestNetwork::CTestNetwork(int hostCount) : CTestNetwork(std::vector<int>{hostCount}) {}

CTestNetwork::CTestNetwork(const std::vector<int>& hostsPerSubnet)
    : mHostCount(0), mHostsPerSubnet(hostsPerSubnet) {
  for (int n : hostsPerSubnet) {
    if (n < 1) throw std::runtime_error("test network: a subnet without hosts");
    mHostCount += n;
  }
  // Checked before anything is created, so a bad layout throws with nothing to clean up.
  if (mHostCount < 1 || mHostCount > kMaxHosts || hostsPerSubnet.size() > 4)
    throw std::runtime_error("test network: 1 to 8 hosts in 1 to 4 subnets");
  installHandlers();
  SweepStale();
  mTag = kNamePrefix + std::to_string(getpid());
  char pattern[64];
  snprintf(pattern, sizeof pattern, "/tmp/talixhosts-%d-XXXXXX", static_cast<int>(getpid()));
  const char* made = mkdtemp(pattern);
  if (!made) throw std::runtime_error("test network: no work directory");
  mWorkDir = made;
  // From here on TearDown has something to remove, so the network is registered before the first
  // link is made.
  sLiveNetworks.push_back(this);
  try {
    build();
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the partial network
    // is removed here.
    TearDown();
    throw;
  }
}

CTestNetwork::~CTestNetwork() {
  TearDown();
}

std::string CTestNetwork::Namespace(int host) const {
  return mTag + "h" + std::to_string(host);
}

// Hosts are numbered through the subnets in order. With {3, 2}, host 3 is not below 3, becomes 0,
// and is below 2: subnet 1. A number past the last host yields the last subnet.
int CTestNetwork::SubnetOf(int host) const {
  for (int s = 0; s < SubnetCount(); ++s) {
    if (host < mHostsPerSubnet[s]) return s;
    host -= mHostsPerSubnet[s];
  }
  return SubnetCount() - 1;
}

int CTestNetwork::IndexInSubnet(int host) const {
  for (int s = 0; s < SubnetOf(host); ++s) host -= mHostsPerSubnet[s];
  return host;
}

std::string CTestNetwork::Address(int host) const {
  return kSubnetPrefix + std::to_string(SubnetOf(host)) + "." +
         std::to_string(IndexInSubnet(host) + 1);
}

std::string CTestNetwork::RouterAddress(int subnet) const {
  return kSubnetPrefix + std::to_string(subnet) + "." + kRouterHostPart;
}

std::string CTestNetwork::Bridge(int subnet) const {
  return subnet == 0 ? mTag + "br" : mTag + "b" + std::to_string(subnet);
}

std::string CTestNetwork::ConfigHome(int host) const {
  return mWorkDir + "/host" + std::to_string(host);
}

// Also the MAC address of eth0, with dashes for colons. The leading 02 marks it as locally
// administered. With {3, 2} and pid 4660 (0x1234), host 3 is 02-77-00-01-34-01: subnet, low byte
// of the pid, position from 1.
std::string CTestNetwork::HostID(int host) const {
  char text[32];
  snprintf(text, sizeof text, "02-77-00-%02x-%02x-%02x", static_cast<unsigned>(SubnetOf(host)),
           static_cast<unsigned>(getpid() & 0xff), static_cast<unsigned>(IndexInSubnet(host) + 1));
  return text;
}

void CTestNetwork::build() {
  for (int s = 0; s < SubnetCount(); ++s) {
    // With snooping off the bridge floods multicast to all its ports instead of choosing them by
    // the group memberships it has seen.
    must({"ip", "link", "add", Bridge(s), "type", "bridge", "mcast_snooping", "0"});
    must({"ip", "link", "set", Bridge(s), "up"});
  }
  if (SubnetCount() > 1) {
    const std::string router = mTag + "r";
    must({"ip", "netns", "add", router});
    must({"ip", "-n", router, "link", "set", "lo", "up"});
    // Forwards unicast between the subnets; no multicast routing is set up, so multicast stays
    // within its bridge.
    must({"ip", "netns", "exec", router, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1"});
    for (int s = 0; s < SubnetCount(); ++s) {
      // Both ends are born in the machine's own namespace, where names must be unique, so the
      // inner one carries the tag until it is moved and can become eth0, eth1 and so on.
      const std::string outer = mTag + "R" + std::to_string(s);
      const std::string inner = mTag + "q" + std::to_string(s);
      const std::string device = "eth" + std::to_string(s);
      must({"ip", "link", "add", outer, "type", "veth", "peer", "name", inner});
      must({"ip", "link", "set", outer, "master", Bridge(s)});
      must({"ip", "link", "set", outer, "up"});
      must({"ip", "link", "set", inner, "netns", router});
      must({"ip", "-n", router, "link", "set", inner, "name", device});
      must({"ip", "-n", router, "link", "set", device, "up"});
      must({"ip", "-n", router, "addr", "add", RouterAddress(s) + "/24", "dev", device});
    }
  }
  for (int i = 0; i < mHostCount; ++i) {
    must({"ip", "netns", "add", Namespace(i)});
    for (const auto& step : linkSteps(i, true)) must(step);
    must({"ip", "-n", Namespace(i), "link", "set", "lo", "up"});
    // Mode 0700 because the directory also serves as XDG_RUNTIME_DIR, which must be accessible to
    // its owner alone.
    if (mkdir(ConfigHome(i).c_str(), 0700) != 0)
      throw std::runtime_error("test network: cannot make " + ConfigHome(i));
  }
}

// The commands that give a host its eth0, shared by build() and RecreateLink so that a recreated
// link gets the same names and MAC. Their order matters: the inner end is moved before it is
// renamed, and the device is up before routes go through it.
std::vector<std::vector<std::string>> CTestNetwork::linkSteps(int host, bool withAddress) const {
  const std::string ns = Namespace(host);
  const std::string outer = mTag + "v" + std::to_string(host);
  const std::string inner = mTag + "p" + std::to_string(host);
  const std::string bridge = Bridge(SubnetOf(host));
  std::string mac = HostID(host);
  std::replace(mac.begin(), mac.end(), '-', ':');
  std::vector<std::vector<std::string>> steps{
      {"ip", "link", "add", outer, "type", "veth", "peer", "name", inner},
      {"ip", "link", "set", outer, "master", bridge},
      {"ip", "link", "set", outer, "up"},
      {"ip", "link", "set", inner, "netns", ns},
      {"ip", "-n", ns, "link", "set", inner, "name", "eth0"},
      {"ip", "-n", ns, "link", "set", "eth0", "address", mac},
      {"ip", "-n", ns, "link", "set", "eth0", "up"}};
  if (withAddress)
    steps.push_back({"ip", "-n", ns, "addr", "add", Address(host) + "/24", "dev", "eth0"});
  // Names the device rather than a gateway, so it works for a host without an address too.
  steps.push_back({"ip", "-n", ns, "route", "add", kMulticastRoute, "dev", "eth0"});
  // Needs the address added above: the kernel accepts a gateway only if it can reach it directly.
  if (withAddress && SubnetCount() > 1)
    steps.push_back(
        {"ip", "-n", ns, "route", "add", "default", "via", RouterAddress(SubnetOf(host))});
  return steps;
}

bool CTestNetwork::HostIp(int host, const std::vector<std::string>& args) {
  std::vector<std::string> words{"ip", "-n", Namespace(host)};
  words.insert(words.end(), args.begin(), args.end());
  return command(words, nullptr, 5000) == 0;
}

bool CTestNetwork::RecreateLink(int host, bool withAddress) {
  // Deleting one end of a veth pair deletes both.
  if (command({"ip", "link", "del", mTag + "v" + std::to_string(host)}, nullptr, 5000) != 0)
    return false;
  // The deletion took the address and routes of eth0 with it, so all steps are repeated. A failure
  // midway leaves the link half made and returns false.
  for (const auto& step : linkSteps(host, withAddress))
    if (command(step, nullptr, 5000) != 0) return false;
  return true;
}

// Network namespaces do not separate files, so each host gets its own configuration and runtime
// directory through the environment. Both ip netns exec and env replace themselves with the next
// program, so the pid Start returns is that of the program itself.
std::vector<std::string> CTestNetwork::inHost(int host,
                                              const std::vector<std::string>& argv) const {
  std::vector<std::string> words{"ip",
                                 "netns",
                                 "exec",
                                 Namespace(host),
                                 "env",
                                 "XDG_CONFIG_HOME=" + ConfigHome(host),
                                 "XDG_RUNTIME_DIR=" + ConfigHome(host)};
  words.insert(words.end(), argv.begin(), argv.end());
  return words;
}

pid_t CTestNetwork::Start(int host, const std::vector<std::string>& argv,
                          const std::string& logName) {
  const std::string logPath = mWorkDir + "/" + logName + ".log";
  // Appending lets a program restarted under the same log name add to the earlier text. O_CLOEXEC
  // closes this descriptor in children; the copies made on stdout and stderr stay open.
  const int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const pid_t pid = spawn(inHost(host, argv), fd, fd);
  if (fd >= 0) close(fd);
  if (pid > 0) mProcesses.push_back(pid);
  return pid;
}

int CTestNetwork::Run(int host, const std::vector<std::string>& argv, std::string* output,
                      int timeoutMs) {
  return command(inHost(host, argv), output, timeoutMs);
}

// SIGKILL also reaps, so the process is normally gone on return. After other signals the caller
// uses WaitExit to learn the exit status.
void CTestNetwork::Signal(pid_t pid, int sig) {
  kill(pid, sig);
  if (sig == SIGKILL) WaitExit(pid, 5000);
}

int CTestNetwork::WaitExit(pid_t pid, int timeoutMs) {
  const int rc = waitFor(pid, timeoutMs);
  // A reaped pid may be reused by the system, so it must leave the list before TearDown kills what
  // is on it. A process still running stays listed.
  if (rc != -2)
    mProcesses.erase(std::remove(mProcesses.begin(), mProcesses.end(), pid), mProcesses.end());
  return rc;
}

std::string CTestNetwork::ReadLog(const std::string& logName) const {
  std::ifstream in(mWorkDir + "/" + logName + ".log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string CTestNetwork::LinkToMachine(int host) {
  // One /30 per test process, from the low 18 bits of its pid, so that the
  // networks of tests running side by side never share a prefix here.
  const unsigned key = static_cast<unsigned>(getpid()) & 0x3FFFFu;
  const std::string net =
      "10." + std::to_string(78 + (key >> 14)) + "." + std::to_string((key >> 6) & 255) + ".";
  const unsigned base = (key & 63) * 4;
  const std::string outside = mTag + "x" + std::to_string(host);
  const std::string here = net + std::to_string(base + 1);
  const std::string there = net + std::to_string(base + 2);
  const std::string inside = mTag + "y" + std::to_string(host);
  // Made here and moved, as eth0 was, the inner end keeps an interface index
  // above eth0's: eth0 stays the host's first link, whose address is the
  // host identifier the tools find.
  const std::vector<std::vector<std::string>> steps{
      {"ip", "link", "add", outside, "type", "veth", "peer", "name", inside},
      {"ip", "link", "set", inside, "netns", Namespace(host)},
      {"ip", "-n", Namespace(host), "link", "set", inside, "name", "up0"},
      {"ip", "addr", "add", here + "/30", "dev", outside},
      {"ip", "link", "set", outside, "up"},
      {"ip", "-n", Namespace(host), "addr", "add", there + "/30", "dev", "up0"},
      {"ip", "-n", Namespace(host), "link", "set", "up0", "up"}};
  for (const auto& step : steps)
    if (command(step, nullptr, 5000) != 0) return std::string();
  return there;
}

// Switches the bridge side of the veth pair, so eth0 loses its carrier as if the cable were
// pulled, while the host keeps its address.
bool CTestNetwork::SetConnected(int host, bool connected) {
  return command(
             {"ip", "link", "set", mTag + "v" + std::to_string(host), connected ? "up" : "down"},
             nullptr, 5000) == 0;
}

void CTestNetwork::TearDown() {
  // Runs once, whether called from the constructor's catch, a signal, a test or the destructor.
  if (mTornDown) return;
  mTornDown = true;
  // All are killed before any is waited for, so they end in parallel rather than one after the
  // other.
  for (pid_t pid : mProcesses) kill(pid, SIGKILL);
  for (pid_t pid : mProcesses) waitFor(pid, 5000);
  mProcesses.clear();
  // Covers all planned hosts, built or not; commands for missing ones fail and are ignored.
  // Processes go first, since a namespace lives on while a process is in it.
  for (int i = 0; i < mHostCount; ++i) {
    killNamespaceProcesses(Namespace(i));
    command({"ip", "netns", "del", Namespace(i)}, nullptr, 5000);
    command({"ip", "link", "del", mTag + "v" + std::to_string(i)}, nullptr, 5000);
    command({"ip", "link", "del", mTag + "x" + std::to_string(i)}, nullptr, 5000);
  }
  if (SubnetCount() > 1) command({"ip", "netns", "del", mTag + "r"}, nullptr, 5000);
  for (int s = 0; s < SubnetCount(); ++s) {
    command({"ip", "link", "del", mTag + "R" + std::to_string(s)}, nullptr, 5000);
    command({"ip", "link", "del", Bridge(s)}, nullptr, 5000);
  }
  removeTree(mWorkDir);
  sLiveNetworks.erase(std::remove(sLiveNetworks.begin(), sLiveNetworks.end(), this),
                      sLiveNetworks.end());
}
