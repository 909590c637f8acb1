// A studio network of test hosts on one machine (needs root and iproute2).
//
// Layout for N hosts (names carry the test process's id, so that parallel or
// left-over networks never collide):
//   bridge  tlx<pid>br                      in the caller's namespace, no address,
//                                           multicast snooping off
//   host i  namespace tlx<pid>h<i>          lo up; eth0 = veth peer of tlx<pid>v<i>
//           eth0 10.77.0.<i+1>/24, MAC 02:77:00:00:<pid byte>:<i+1>,
//           route 224.0.0.0/4 dev eth0,
//           own preferences and local names under <work dir>/host<i>
//           (XDG_CONFIG_HOME and XDG_RUNTIME_DIR; mode 0700)
//
// Several subnets (the second constructor): one bridge per subnet
// (tlx<pid>br for subnet 0, tlx<pid>b<s> after it), host addresses
// 10.77.<s>.<n>/24 numbered from 1 within each subnet, MACs
// 02:77:00:<s>:<pid byte>:<n>, and a router namespace tlx<pid>r with one veth
// into each bridge (10.77.<s>.254/24) that forwards unicast only (the kernel
// routes no multicast); every host's default route goes through it. Hosts
// are numbered across the subnets in order.
//
// Every process started in a host is tracked and killed when the network is
// destroyed. Destruction removes the namespaces, links and directories; the
// same happens on SIGINT/SIGTERM/SIGHUP and on an uncaught exception. What a
// SIGKILL leaves behind is removed by SweepStale(), which every new network
// runs first: it removes networks whose creating process is gone.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class CTestNetwork {
 public:
  // Builds the network. Throws std::runtime_error naming the failed step
  // (after removing what was built).
  explicit CTestNetwork(int hostCount);
  // Subnets of hostsPerSubnet[s] hosts each, joined by a router (see above).
  explicit CTestNetwork(const std::vector<int>& hostsPerSubnet);
  ~CTestNetwork();
  CTestNetwork(const CTestNetwork&) = delete;
  CTestNetwork& operator=(const CTestNetwork&) = delete;

  // False when this machine cannot host a test network (not root, no ip).
  static bool Available();
  // Removes the networks of test processes that no longer run.
  static void SweepStale();

  int HostCount() const { return mHostCount; }
  int SubnetCount() const { return static_cast<int>(mHostsPerSubnet.size()); }
  int SubnetOf(int host) const;
  // The router's address in a subnet (10.77.<s>.254).
  std::string RouterAddress(int subnet) const;
  std::string Namespace(int host) const;
  std::string Address(int host) const;
  std::string ConfigHome(int host) const;
  // The hardware address of the host's eth0, "-" between the bytes.
  std::string HostID(int host) const;
  const std::string& WorkDir() const { return mWorkDir; }

  // Starts argv inside the host with its preferences; standard output and
  // error go to <work dir>/<logName>.log. Returns the process id (tracked).
  pid_t Start(int host, const std::vector<std::string>& argv, const std::string& logName);
  // Runs argv inside the host to completion (at most timeoutMs, then it is
  // killed); returns the exit status (-1 when killed or not started). Standard
  // output goes to *output when given.
  int Run(int host, const std::vector<std::string>& argv, std::string* output = nullptr,
          int timeoutMs = 20000);
  // Sends sig to a tracked process; with SIGKILL also reaps it.
  void Signal(pid_t pid, int sig);
  // Waits for a tracked process to end, at most timeoutMs. Returns its exit
  // status, or -2 when it still runs.
  int WaitExit(pid_t pid, int timeoutMs);
  // The text of a log file of Start().
  std::string ReadLog(const std::string& logName) const;
  // Cuts the host off the network (its veth on the bridge goes down, so the
  // host's eth0 loses its carrier) or connects it again. False when ip failed.
  bool SetConnected(int host, bool connected);

  // Runs `ip -n <host's namespace> args...` (a change a test makes to the
  // host's network: addresses, links); false when ip failed.
  bool HostIp(int host, const std::vector<std::string>& args);
  // Deletes the host's eth0 (with its veth peer) and makes it again with the
  // same name, hardware address and multicast route, under a new interface
  // index; its address only when withAddress. False when a step failed.
  bool RecreateLink(int host, bool withAddress);

  // Joins the host to this machine's own namespace by a point-to-point veth
  // pair (tlx<pid>x<host> here, "up0" in the host), so that programs here
  // (a browser) reach programs there. One such host per network: a /30 in
  // 10.78.0.0 to 10.93.255.255 made from the test's pid; the host's multicast
  // route stays on eth0. Returns the host's address on that link, or "" when
  // a step failed (a second call fails). Link it after its
  // service has chosen eth0: the service takes the first wired link.
  std::string LinkToMachine(int host);

  // Removes everything now (also done by the destructor); idempotent.
  void TearDown();

 private:
  void build();
  // The commands that make the host's eth0 (veth pair on the bridge).
  std::vector<std::vector<std::string>> linkSteps(int host, bool withAddress) const;
  std::vector<std::string> inHost(int host, const std::vector<std::string>& argv) const;
  std::string Bridge(int subnet) const;
  int IndexInSubnet(int host) const;

  int mHostCount;
  std::vector<int> mHostsPerSubnet;
  std::string mTag;  // tlx<pid>
  std::string mWorkDir;
  std::vector<pid_t> mProcesses;
  bool mTornDown = false;
};
