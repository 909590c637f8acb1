// service_bench: the discovery service as a whole process, on a test network
// of two hosts in network namespaces (needs root; prints no figures
// otherwise). Host 0 runs the service, host 1 the simulated hosts.
//   export:  export_to_visible, on a network of its own: the median time from
//            an offer's CreateEntry on one host to its copy being queryable on
//            another, beside its floor measured in the same run
//            (export_floor: one datagram between the hosts, one query, one
//            export);
//   leave:   leave_to_gone, on a network of its own: the median time from a
//            SIGTERM to a service (a clean stop) until its host's offer is gone
//            from the other host's trader, beside the time one look at that
//            trader takes (the resolution of the measurement);
//   start:   time from spawning the service to its barrier being lowered;
//            resident memory idle, and holding 100 hosts x 6 types x 20 offers;
//   curve:   the scaling curve: for each size (250, 500, 1000, 2000 and 5000
//            simulated hosts with 6 types x 5 offers each, up to 500 hosts per
//            process, each process a real trader), a newly started service
//            joins them all, then holds them for two ping periods. Per size:
//            the time until every host's copies are there, the mean and
//            maximum time from a host's first ping to its copies, the
//            service's resident memory and its CPU share in the steady state,
//            the simulators' CPU share, the CPU shares of both while joining,
//            and the datagrams the kernel dropped for the service's full
//            receive buffer; then the least-squares slopes of memory per copy
//            and CPU per 1000 hosts.
// Prints "figure: <name> <value> <unit>" lines, "ratio:" lines, and one
// "curve: <hosts> <copies> <rss bytes> <cpu %> <mean ms> <max ms> <join s>"
// line per size. Exits 1 when a simulated host was not copied or was lost.
// SERVICE_BENCH_ONLY: a comma-separated list of the parts to run (default:
// all of them). SERVICE_BENCH_CURVE: the sizes of the curve (comma-separated).
// SERVICE_BENCH_WRAP: a command line (a profiler) the curve's services run under.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "TestNetwork.h"

namespace {

const int kReadyTimeoutMs = 30000;
const int kIdleSettleS = 10;  // a few own pings and reaps before measuring
const int kMemoryHosts = 100;
const int kMemoryOffersPerType = 20;
const int kMemorySeconds = 45;  // six ping periods
const int kSampleMs = 1000;
const char* const kCurveSizes = "250,500,1000,2000,5000";
const int kCurveOffersPerType = 5;
const int kCurveCopiesPerHost = 6 * kCurveOffersPerType;
const int kCurveHostsPerProcess = 500;
// A size whose hosts are not all copied this long after the simulators
// started is reported as it stands.
const int kCurveJoinLimitS = 150;
const int kCurveSettleS = 3;   // after the join, for queued work to drain
const int kCurveSteadyS = 14;  // two ping periods
const int kCurveStopMs = 60000;

double MonotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// User + system CPU time of the process, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / sysconf(_SC_CLK_TCK);
}

struct tReplication {
  int replicated = 0, hosts = 0, still = 0;
  double meanMs = 0, maxMs = 0, lastMs = -1;
  bool parsed = false;
};

tReplication ParseLoad(const std::string& text) {
  tReplication r;
  std::istringstream in(text);
  std::string word;
  while (in >> word) {
    if (word == "replicated") {
      std::string m1, m2;
      in >> r.replicated >> r.hosts >> m1 >> r.meanMs >> m2 >> r.maxMs;
      r.parsed = true;
    } else if (word == "still") {
      in >> r.still;
    } else if (word == "last_ms") {
      in >> r.lastMs;
    }
  }
  return r;
}

std::string ReadIor(CTestNetwork& net) {
  std::string ior;
  net.Run(0, {TALIX_HOSTS_APP, "ior"}, &ior);
  while (!ior.empty() && (ior.back() == '\n' || ior.back() == ' ')) ior.pop_back();
  return ior;
}

// Stops the service on host 0 (when service is not 0) and starts a new one;
// service becomes its process id. Returns the new service's trader reference,
// or "" when it did not start.
std::string RestartService(CTestNetwork& net, pid_t& service, const std::string& logName) {
  const std::string oldIor = service ? ReadIor(net) : "";
  if (service) {
    net.Signal(service, SIGTERM);
    if (net.WaitExit(service, 15000) == -2) net.Signal(service, SIGKILL);
  }
  // SERVICE_BENCH_WRAP: a profiler's command line to run the service under.
  std::vector<std::string> argv;
  std::istringstream wrap(std::getenv("SERVICE_BENCH_WRAP") ? std::getenv("SERVICE_BENCH_WRAP")
                                                            : "");
  for (std::string word; wrap >> word;) argv.push_back(word);
  argv.push_back(TALIX_SERVICE_PATH);
  service = net.Start(0, argv, logName);
  // The new service is up once it has published its own trader.
  std::string ior;
  const double until = MonotonicMs() + kReadyTimeoutMs;
  while ((ior = ReadIor(net)).rfind("IOR:", 0) != 0 || ior == oldIor) {
    if (MonotonicMs() > until) {
      std::fprintf(stderr, "service_bench: the new service did not start\n%s",
                   net.ReadLog(logName).c_str());
      return "";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return ior;
}

// UDP datagrams the kernel dropped in the namespace of process pid because a
// receive buffer was full (the RcvbufErrors counter of /proc/<pid>/net/snmp).
long ReceiveBufferDrops(pid_t pid) {
  std::ifstream snmp("/proc/" + std::to_string(pid) + "/net/snmp");
  std::string names, values, line;
  while (std::getline(snmp, line))
    if (line.rfind("Udp: ", 0) == 0) {
      if (names.empty()) {
        names = line;
      } else {
        values = line;
        break;
      }
    }
  std::istringstream n(names), v(values);
  std::string name, value;
  while (n >> name && v >> value)
    if (name == "RcvbufErrors") return std::stol(value);
  return 0;
}

// Pings the service on host 0 dropped since it started, every reason together, from the
// status file it writes every 2 s; -1 when there is none to read.
long PingsDropped(CTestNetwork& net) {
  std::ifstream in(net.ConfigHome(0) + "/talix/status.json");
  const nlohmann::json status = nlohmann::json::parse(in, nullptr, false);
  if (status.is_discarded() || !status.contains("drops") || !status["drops"].is_object()) return -1;
  long sum = 0;
  for (const auto& [reason, count] : status["drops"].items())
    if (count.is_number_integer()) sum += count.get<long>();
  return sum;
}

// Slope of the least-squares line through points (x, y).
double Slope(const std::vector<std::pair<double, double>>& points) {
  const double n = static_cast<double>(points.size());
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const auto& [x, y] : points) {
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  const double d = n * sxx - sx * sx;
  return d != 0 ? (n * sxy - sx * sy) / d : 0.0;
}

struct tCurvePoint {
  int hosts = 0;
  int replicated = 0, still = 0;
  long rssKiB = 0;
  double cpuPercent = 0, simulatorCpuPercent = 0;
  // The same while joining: what bounds the join at the largest sizes.
  double joinCpuPercent = 0, joinSimulatorCpuPercent = 0;
  double meanMs = 0, maxMs = 0, joinS = -1;  // joinS < 0: not every host was copied
  long receiveDrops = 0;
  long pingsDropped = -1;  // by the service, for any reason; -1: unknown
};

// One size of the curve: a new service on host 0 joins hosts simulated hosts
// on host 1, which then keep pinging for two ping periods while the service's
// CPU time and memory are taken. False when something did not run.
bool CurvePoint(CTestNetwork& net, pid_t& service, int hosts, tCurvePoint& point) {
  const std::string tag = "curve" + std::to_string(hosts);
  const std::string ior = RestartService(net, service, tag + "-service");
  if (ior.empty()) return false;
  point = tCurvePoint{};
  point.hosts = hosts;
  const long dropsBefore = ReceiveBufferDrops(service);
  const int processes = (hosts + kCurveHostsPerProcess - 1) / kCurveHostsPerProcess;
  const int maxSeconds = kCurveJoinLimitS + kCurveSettleS + kCurveSteadyS + 60;
  std::vector<pid_t> loaders;
  for (int p = 0; p < processes; ++p) {
    const int here = hosts / processes + (p < hosts % processes ? 1 : 0);
    loaders.push_back(net.Start(
        1,
        {TALIX_FAKE_HOSTS, "load", net.Address(1), std::to_string(48 + p), std::to_string(here),
         std::to_string(kCurveOffersPerType), std::to_string(maxSeconds), ior},
        tag + "-" + std::to_string(p)));
  }
  auto log = [&](int p) { return net.ReadLog(tag + "-" + std::to_string(p)); };
  auto stopLoaders = [&] {
    for (pid_t pid : loaders) net.Signal(pid, SIGTERM);
    for (pid_t pid : loaders)
      if (net.WaitExit(pid, kCurveStopMs) == -2) net.Signal(pid, SIGKILL);
  };

  auto simulatorCpu = [&] {
    double sum = 0;
    for (pid_t pid : loaders) sum += CpuSeconds(pid);
    return sum;
  };
  // The join: every simulator has seen all of its hosts' copies.
  const double joinStart = MonotonicMs(), joinCpuBefore = CpuSeconds(service);
  const double giveUp = joinStart + kCurveJoinLimitS * 1000.0;
  for (bool joined = false; !joined && MonotonicMs() < giveUp;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    joined = true;
    for (int p = 0; p < processes; ++p) {
      if (net.WaitExit(loaders[p], 0) != -2) {
        std::fprintf(stderr, "service_bench: curve %d: a simulator ended\n%s", hosts,
                     log(p).c_str());
        stopLoaders();
        return false;
      }
      if (log(p).find("joined ") == std::string::npos) joined = false;
    }
  }

  const double joinWall = (MonotonicMs() - joinStart) / 1000.0;
  point.joinCpuPercent = 100.0 * (CpuSeconds(service) - joinCpuBefore) / joinWall;
  point.joinSimulatorCpuPercent = 100.0 * simulatorCpu() / joinWall;

  // The steady state: every host pings at its instance, nothing to copy.
  std::this_thread::sleep_for(std::chrono::seconds(kCurveSettleS));
  const double cpuBefore = CpuSeconds(service), simulatorBefore = simulatorCpu();
  const double steadyStart = MonotonicMs();
  for (int s = 0; s < kCurveSteadyS; ++s) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kSampleMs));
    point.rssKiB = std::max(point.rssKiB, ResidentKiB(service));
  }
  const double wall = (MonotonicMs() - steadyStart) / 1000.0;
  point.cpuPercent = 100.0 * (CpuSeconds(service) - cpuBefore) / wall;
  point.simulatorCpuPercent = 100.0 * (simulatorCpu() - simulatorBefore) / wall;
  point.receiveDrops = ReceiveBufferDrops(service) - dropsBefore;
  point.pingsDropped = PingsDropped(net);
  stopLoaders();

  double meanSum = 0, lastMs = 0;
  for (int p = 0; p < processes; ++p) {
    const tReplication r = ParseLoad(log(p));
    if (!r.parsed) std::fprintf(stderr, "%s", log(p).c_str());
    point.replicated += r.replicated;
    point.still += r.still;
    meanSum += r.meanMs * r.replicated;
    point.maxMs = std::max(point.maxMs, r.maxMs);
    lastMs = std::max(lastMs, r.lastMs);
  }
  point.meanMs = point.replicated ? meanSum / point.replicated : 0.0;
  if (point.replicated == hosts) point.joinS = lastMs / 1000.0;
  return true;
}

std::vector<int> CurveSizes() {
  const char* env = std::getenv("SERVICE_BENCH_CURVE");
  std::istringstream in(env ? env : kCurveSizes);
  std::vector<int> sizes;
  std::string item;
  while (std::getline(in, item, ','))
    if (std::atoi(item.c_str()) > 0) sizes.push_back(std::atoi(item.c_str()));
  return sizes;
}

// The curve over every size; prints its figures. Returns 1 when a host was
// not copied or was lost, or a size did not run.
int CurveFigures(CTestNetwork& net, pid_t& service) {
  int status = 0;
  std::vector<std::pair<double, double>> rssByCopies, cpuByThousands;
  double worstCpuPerThousand = 0;
  for (int hosts : CurveSizes()) {
    tCurvePoint p;
    if (!CurvePoint(net, service, hosts, p)) {
      status = 1;
      continue;
    }
    const long copies = static_cast<long>(hosts) * kCurveCopiesPerHost;
    const std::string n = "curve_" + std::to_string(hosts);
    std::printf("figure: %s_hosts_replicated %d hosts\n", n.c_str(), p.replicated);
    std::printf("figure: %s_hosts_still_held_at_end %d hosts\n", n.c_str(), p.still);
    std::printf("figure: %s_join %.1f s\n", n.c_str(), p.joinS);
    std::printf("figure: %s_replication_mean %.0f ms\n", n.c_str(), p.meanMs);
    std::printf("figure: %s_replication_max %.0f ms\n", n.c_str(), p.maxMs);
    std::printf("figure: %s_rss %.1f MiB\n", n.c_str(), p.rssKiB / 1024.0);
    std::printf("figure: %s_service_cpu %.2f %%\n", n.c_str(), p.cpuPercent);
    std::printf("figure: %s_simulator_cpu %.1f %%\n", n.c_str(), p.simulatorCpuPercent);
    std::printf("figure: %s_join_service_cpu %.1f %%\n", n.c_str(), p.joinCpuPercent);
    std::printf("figure: %s_join_simulator_cpu %.1f %%\n", n.c_str(), p.joinSimulatorCpuPercent);
    std::printf("figure: %s_receive_buffer_drops %ld datagrams\n", n.c_str(), p.receiveDrops);
    if (p.pingsDropped >= 0)
      std::printf("figure: %s_pings_dropped %ld pings\n", n.c_str(), p.pingsDropped);
    std::printf("curve: %d %ld %ld %.3f %.0f %.0f %.1f\n", hosts, copies, p.rssKiB * 1024,
                p.cpuPercent, p.meanMs, p.maxMs, p.joinS);
    std::fflush(stdout);
    if (p.replicated != hosts || p.still != hosts) {
      std::fprintf(stderr, "service_bench: curve %d: %d copied, %d still held\n", hosts,
                   p.replicated, p.still);
      status = 1;
    }
    rssByCopies.emplace_back(static_cast<double>(copies), p.rssKiB * 1024.0);
    cpuByThousands.emplace_back(hosts / 1000.0, p.cpuPercent);
    worstCpuPerThousand = std::max(worstCpuPerThousand, p.cpuPercent * 1000.0 / hosts);
  }
  if (rssByCopies.size() >= 2) {
    std::printf("figure: rss_per_copy %.0f bytes\n", Slope(rssByCopies));
    std::printf("figure: cpu_per_1000_hosts %.2f %%\n", Slope(cpuByThousands));
    std::printf("figure: cpu_per_1000_hosts_worst_size %.2f %%\n", worstCpuPerThousand);
  }
  return status;
}

// Offers of host 0 held by host 1's trader.
int CopiesOfHost0OnHost1(CTestNetwork& net) {
  const std::string sourceID = " " + net.HostID(0) + " ";
  std::string out;
  net.Run(1, {TALIX_HOSTS_APP, "query"}, &out);
  int n = 0;
  for (size_t at = out.find(sourceID); at != std::string::npos; at = out.find(sourceID, at + 1))
    ++n;
  return n;
}

// export_to_visible: two hosts, each with its service, linked to each other.
// A watcher on host 1 (talix_export_probe watch, one process that queries its
// trader about every millisecond) notes when each copy of host 0's offers
// appears; an exporter on host 0 exports kExports offers with the library,
// kExportGapMs apart. Each sample runs from the moment CreateEntry was called
// to the watcher's query that first saw the copy. The floor, measured after
// them on the same hosts: half a datagram's round trip between the hosts, one
// query of host 0's trader from host 1 and one export into host 1's trader.
// Prints the medians; false when a copy did not appear.
const int kExports = 15;
const int kExportGapMs = 1000;
const int kFloorRounds = 15;
const int kFloorPort = 46431;
const int kVisibleTimeoutMs = 15000;
const int kLinkSettleS = 9;  // both hosts have pinged once

// The "<word> <a> <b> ..." lines of a log, each as its numbers.
std::vector<std::vector<long long>> LogLines(const std::string& text, const std::string& word) {
  std::vector<std::vector<long long>> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string first;
    if (!(fields >> first) || first != word) continue;
    std::vector<long long> numbers;
    for (long long n; fields >> n;) numbers.push_back(n);
    lines.push_back(numbers);
  }
  return lines;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

bool BenchExportToVisible() {
  CTestNetwork net(2);
  for (int h = 0; h < 2; ++h) net.Start(h, {TALIX_SERVICE_PATH}, "service" + std::to_string(h));
  for (int h = 0; h < 2; ++h)
    if (net.Run(h, {TALIX_HOSTS_APP, "ready", std::to_string(kReadyTimeoutMs)}) != 0) {
      std::fprintf(stderr, "service_bench: export: host %d not ready\n", h);
      return false;
    }
  std::this_thread::sleep_for(std::chrono::seconds(kLinkSettleS));

  const std::string ofHost0 = "Host_ID == '" + net.HostID(0) + "'";
  const pid_t watcher = net.Start(1, {TALIX_EXPORT_PROBE, "watch", ofHost0}, "watch");
  const double giveUp = MonotonicMs() + kVisibleTimeoutMs + kExports * kExportGapMs;
  auto counts = [&] { return LogLines(net.ReadLog("watch"), "count"); };
  while (counts().empty() && MonotonicMs() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (counts().empty()) {
    std::fprintf(stderr, "service_bench: export: the watcher saw nothing\n%s",
                 net.ReadLog("watch").c_str());
    return false;
  }
  const long long before = counts().front().at(0);
  const pid_t exporter = net.Start(
      0, {TALIX_EXPORT_PROBE, "export", std::to_string(kExports), std::to_string(kExportGapMs)},
      "exporter");
  while (counts().back().at(0) < before + kExports && MonotonicMs() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  net.Signal(watcher, SIGTERM);
  const auto exported = LogLines(net.ReadLog("exporter"), "exported");
  const auto seen = counts();
  std::vector<double> samples;
  for (const auto& line : exported) {
    // The copy of export i is there once the count reaches before + i + 1.
    const long long index = line.at(0), called = line.at(1);
    for (const auto& count : seen) {
      if (count.at(0) < before + index + 1) continue;
      samples.push_back((count.at(1) - called) / 1e6);
      break;
    }
  }
  net.Signal(exporter, SIGTERM);
  net.WaitExit(exporter, kVisibleTimeoutMs);
  net.WaitExit(watcher, kVisibleTimeoutMs);
  if (samples.size() != std::size_t(kExports)) {
    std::fprintf(stderr, "service_bench: export: %zu of %d copies became visible\n%s%s",
                 samples.size(), kExports, net.ReadLog("exporter").c_str(),
                 net.ReadLog("service1").c_str());
    return false;
  }

  const pid_t echo = net.Start(0, {TALIX_EXPORT_PROBE, "echo", std::to_string(kFloorPort)}, "echo");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // bound
  std::string floorOut;
  const int floorRc =
      net.Run(1,
              {TALIX_EXPORT_PROBE, "floor", net.Address(0), std::to_string(kFloorPort),
               ReadIor(net), ofHost0, std::to_string(kFloorRounds)},
              &floorOut);
  net.Signal(echo, SIGTERM);
  net.WaitExit(echo, kVisibleTimeoutMs);
  std::vector<double> floors, datagrams, queries, exports;
  for (const auto& round : LogLines(floorOut, "floor")) {
    datagrams.push_back(round.at(0) / 1e6);
    queries.push_back(round.at(1) / 1e6);
    exports.push_back(round.at(2) / 1e6);
    floors.push_back(datagrams.back() + queries.back() + exports.back());
  }
  if (floorRc != 0 || floors.empty()) {
    std::fprintf(stderr, "service_bench: export: no floor measured\n%s", floorOut.c_str());
    return false;
  }
  const double visible = Median(samples), floor = Median(floors);
  std::printf("figure: export_to_visible %.1f ms\n", visible);
  std::printf("figure: export_floor %.1f ms\n", floor);
  std::printf("figure: export_floor_datagram %.2f ms\n", Median(datagrams));
  std::printf("figure: export_floor_query %.2f ms\n", Median(queries));
  std::printf("figure: export_floor_export %.2f ms\n", Median(exports));
  std::printf("ratio: export_to_visible_vs_floor %.2f\n", floor > 0 ? visible / floor : 0.0);
  return true;
}

// leave_to_gone: two hosts, each with its service; kLeaves times: host 0's
// service is started with an application exporting one offer, and once host
// 1 holds the copy, the service gets SIGTERM. Timed from the signal to the
// moment a query of host 1's trader no longer shows the copy. Prints the
// median. False when a round did not get that far.
const int kLeaves = 7;
// Far below the 30 s expiry: a copy still there by then was not dropped by
// the leaving notice.
const int kGoneTimeoutMs = 15000;

bool BenchLeaveToGone() {
  CTestNetwork net(2);
  net.Start(1, {TALIX_SERVICE_PATH}, "service1");
  auto copiesOnHost1 = [&net] { return CopiesOfHost0OnHost1(net); };
  std::vector<double> samples, looks;
  for (int i = 0; i < kLeaves; ++i) {
    const pid_t service = net.Start(0, {TALIX_SERVICE_PATH}, "service0");
    for (int h = 0; h < 2; ++h)
      if (net.Run(h, {TALIX_HOSTS_APP, "ready", std::to_string(kReadyTimeoutMs)}) != 0) {
        std::fprintf(stderr, "service_bench: leave: host %d not ready\n", h);
        return false;
      }
    const pid_t app = net.Start(0, {TALIX_HOSTS_APP, "export", "Talix_Varos"}, "leaver");
    const double giveUp = MonotonicMs() + kReadyTimeoutMs;
    while (copiesOnHost1() == 0 && MonotonicMs() < giveUp)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (copiesOnHost1() == 0) {
      std::fprintf(stderr, "service_bench: leave: round %d, no copy on host 1\n", i);
      return false;
    }
    net.Signal(service, SIGTERM);
    const double stopped = MonotonicMs();
    // Timed to the end of the look that first found the copy gone.
    int held = 1;
    double seen = stopped;
    while (held > 0 && seen < stopped + kGoneTimeoutMs) {
      const double before = MonotonicMs();
      held = copiesOnHost1();
      seen = MonotonicMs();
      looks.push_back(seen - before);
    }
    if (held > 0) {
      std::fprintf(stderr, "service_bench: leave: round %d, the copy stayed\n%s", i,
                   net.ReadLog("service1").c_str());
      return false;
    }
    samples.push_back(seen - stopped);
    net.WaitExit(service, kGoneTimeoutMs);
    net.Signal(app, SIGKILL);
  }
  std::sort(samples.begin(), samples.end());
  std::sort(looks.begin(), looks.end());
  std::printf("figure: leave_to_gone %.0f ms\n", samples[samples.size() / 2]);
  // The floor: one look at host 1's trader, the measurement's resolution.
  std::printf("figure: leave_look_floor %.0f ms\n", looks[looks.size() / 2]);
  return true;
}

// True when part is to run: SERVICE_BENCH_ONLY lists the parts, or is unset.
bool Selected(const std::string& part) {
  const char* only = std::getenv("SERVICE_BENCH_ONLY");
  if (!only) return true;
  std::istringstream in(only);
  std::string item;
  while (std::getline(in, item, ','))
    if (item == part) return true;
  return false;
}

// Start to barrier, idle memory, and memory holding 100 hosts x 6 types x 20
// offers. service becomes the running service's process id (0: none).
int StartFigures(CTestNetwork& net, pid_t& service) {
  // Start to barrier: the waiter polls every 5 ms and prints when it saw it.
  const pid_t waiter = net.Start(0, {TALIX_FAKE_HOSTS, "barrier"}, "barrier");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double spawned = MonotonicMs();
  service = net.Start(0, {TALIX_SERVICE_PATH}, "service");
  if (net.WaitExit(waiter, kReadyTimeoutMs) != 0) {
    std::fprintf(stderr, "service_bench: barrier not lowered\n%s", net.ReadLog("service").c_str());
    return 1;
  }
  const double lowered = std::atof(net.ReadLog("barrier").c_str()) / 1e6;
  std::printf("figure: start_to_barrier %.0f ms\n", lowered - spawned);

  std::this_thread::sleep_for(std::chrono::seconds(kIdleSettleS));
  const long idleKiB = ResidentKiB(service);
  std::printf("figure: service_rss_idle %.1f MiB\n", idleKiB / 1024.0);

  std::string out;
  net.Run(1,
          {TALIX_FAKE_HOSTS, "load", net.Address(1), "16", std::to_string(kMemoryHosts),
           std::to_string(kMemoryOffersPerType), std::to_string(kMemorySeconds), ReadIor(net)},
          &out, (kMemorySeconds + 120) * 1000);
  const tReplication memory = ParseLoad(out);
  const long heldKiB = ResidentKiB(service);
  std::printf("figure: service_rss_100x6x20 %.1f MiB\n", heldKiB / 1024.0);
  std::printf("figure: replicate_120_offers_mean %.0f ms\n", memory.meanMs);
  std::printf("ratio: rss_100x6x20_vs_idle %.2f\n", idleKiB > 0 ? double(heldKiB) / idleKiB : 0.0);
  if (memory.replicated != kMemoryHosts) {
    std::fprintf(stderr, "service_bench: %d of %d hosts copied: %s\n", memory.replicated,
                 kMemoryHosts, out.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main() {
  if (!CTestNetwork::Available()) {
    std::printf("service_bench: needs root and iproute2; no figures\n");
    return 0;
  }
  int status = 0;
  if (Selected("export") && !BenchExportToVisible()) status = 1;
  if (Selected("leave") && !BenchLeaveToGone()) status = 1;
  if (!Selected("start") && !Selected("curve")) return status;
  CTestNetwork net(2);
  pid_t service = 0;
  if (Selected("start") && StartFigures(net, service) != 0) status = 1;
  if (Selected("curve") && CurveFigures(net, service) != 0) status = 1;
  return status;
}
