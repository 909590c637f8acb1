// service_bench: the discovery service as a whole process, on a test network
// of two hosts in network namespaces (needs root; prints no figures
// otherwise). Host 0 runs the service, host 1 the simulated hosts.
//   start:   time from spawning the service to its barrier being lowered;
//   memory:  resident memory idle, and holding 100 hosts x 6 types x 20 offers;
//   load:    1000 simulated hosts (4 processes of 250, each with a real trader
//            holding one offer per type and host) pinging every 7 s for
//            TALIX_LOAD_SECONDS (default 180): every host must be copied and
//            still be there at the end (the queues drain), with the service's
//            CPU share, peak resident memory and the time from a host's first
//            ping to its copy;
//   join:    a newly started service joining 1000 hosts with 6 types x 5 offers
//            each (30,000 copies): the time until the last host's copies are
//            there, and the resident memory holding them;
//   export:  export_to_visible, on a network of its own: the median time from
//            an offer's CreateEntry on one host to its copy being queryable on
//            another;
//   leave:   leave_to_gone, on a network of its own: the median time from a
//            SIGTERM to a service (a clean stop) until its host's offer is gone
//            from the other host's trader.
// Prints "figure: <name> <value> <unit>" lines, then "ratio:" lines. Exits 1
// when a simulated host was not copied or was lost. SERVICE_BENCH_JOIN_ONLY:
// only start, idle memory and join. SERVICE_BENCH_LEAVE_ONLY: only leave.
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

#include "TestNetwork.h"

namespace {

const int kReadyTimeoutMs = 30000;
const int kIdleSettleS = 10;  // a few own pings and reaps before measuring
const int kMemoryHosts = 100;
const int kMemoryOffersPerType = 20;
const int kMemorySeconds = 45;  // six ping periods
const int kLoadProcesses = 4;
const int kLoadHostsPerProcess = 250;
const int kDefaultLoadSeconds = 180;
const int kSampleMs = 1000;
const int kJoinProcesses = 4;
const int kJoinHostsPerProcess = 250;
const int kJoinOffersPerType = 5;
const int kJoinSeconds = 60;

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

// Restarts the service on host 0 and lets 1000 simulated hosts with 6 types x 5
// offers each join it: prints the time until the last host's copies are there
// and the service's resident memory holding them. Returns 1 when a host was not
// copied. service is the running service's process id; it becomes the new one.
int JoinFigures(CTestNetwork& net, pid_t& service) {
  auto readIor = [&] {
    std::string ior;
    net.Run(0, {TALIX_HOSTS_APP, "ior"}, &ior);
    while (!ior.empty() && (ior.back() == '\n' || ior.back() == ' ')) ior.pop_back();
    return ior;
  };
  const std::string oldIor = readIor();
  net.Signal(service, SIGTERM);
  if (net.WaitExit(service, 15000) == -2) net.Signal(service, SIGKILL);
  service = net.Start(0, {TALIX_SERVICE_PATH}, "service-join");
  // The new service is up once it has published its own trader.
  std::string ior;
  const double until = MonotonicMs() + kReadyTimeoutMs;
  while ((ior = readIor()).rfind("IOR:", 0) != 0 || ior == oldIor) {
    if (MonotonicMs() > until) {
      std::fprintf(stderr, "service_bench: join: the new service did not start\n%s",
                   net.ReadLog("service-join").c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  std::vector<pid_t> loaders;
  for (int p = 0; p < kJoinProcesses; ++p)
    loaders.push_back(
        net.Start(1,
                  {TALIX_FAKE_HOSTS, "load", net.Address(1), std::to_string(48 + p),
                   std::to_string(kJoinHostsPerProcess), std::to_string(kJoinOffersPerType),
                   std::to_string(kJoinSeconds), ior},
                  "join" + std::to_string(p)));
  // The last sample while every simulated host still pings: all copies held.
  long holdingKiB = 0;
  const auto start = std::chrono::steady_clock::now();
  for (bool running = true; running;) {
    running = false;
    for (pid_t pid : loaders)
      if (net.WaitExit(pid, 0) == -2) running = true;
    if (running) {
      holdingKiB = ResidentKiB(service);
      std::this_thread::sleep_for(std::chrono::milliseconds(kSampleMs));
    }
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(kJoinSeconds + 180)) {
      std::fprintf(stderr, "service_bench: join: load processes did not end\n");
      return 1;
    }
  }
  int replicated = 0, hosts = 0;
  double lastMs = 0;
  for (int p = 0; p < kJoinProcesses; ++p) {
    const std::string log = net.ReadLog("join" + std::to_string(p));
    const tReplication r = ParseLoad(log);
    if (!r.parsed) std::fprintf(stderr, "%s", log.c_str());
    replicated += r.replicated;
    hosts += kJoinHostsPerProcess;
    lastMs = std::max(lastMs, r.lastMs);
  }
  std::printf("figure: join_hosts_replicated %d hosts\n", replicated);
  std::printf("figure: join_1000_hosts %.1f s\n", lastMs / 1000.0);
  std::printf("figure: service_rss_1000x6x5 %.1f MiB\n", holdingKiB / 1024.0);
  if (replicated != hosts) {
    std::fprintf(stderr, "service_bench: join: %d of %d hosts copied\n", replicated, hosts);
    return 1;
  }
  return 0;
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

// export_to_visible: two hosts, each with its service, linked to each other;
// then kExports times: an offer exported (with notify) on host 0, timed from
// the moment its CreateEntry returned to the moment a query of host 1's
// trader shows the copy. Prints the median. False when a copy did not appear.
const int kExports = 7;
const int kVisibleTimeoutMs = 15000;
const int kLinkSettleS = 9;  // both hosts have pinged once

bool BenchExportToVisible() {
  CTestNetwork net(2);
  for (int h = 0; h < 2; ++h) net.Start(h, {TALIX_SERVICE_PATH}, "service" + std::to_string(h));
  for (int h = 0; h < 2; ++h)
    if (net.Run(h, {TALIX_HOSTS_APP, "ready", std::to_string(kReadyTimeoutMs)}) != 0) {
      std::fprintf(stderr, "service_bench: export: host %d not ready\n", h);
      return false;
    }
  std::this_thread::sleep_for(std::chrono::seconds(kLinkSettleS));

  auto copiesOnHost1 = [&net] { return CopiesOfHost0OnHost1(net); };
  int copies = copiesOnHost1();
  std::vector<double> samples;
  std::vector<pid_t> exporters;
  for (int i = 0; i < kExports; ++i) {
    const std::string log = "export" + std::to_string(i);
    exporters.push_back(net.Start(0, {TALIX_HOSTS_APP, "export", "Talix_Varos"}, log));
    const double giveUp = MonotonicMs() + kVisibleTimeoutMs;
    while (net.ReadLog(log).find("exported ") == std::string::npos && MonotonicMs() < giveUp)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const double exported = MonotonicMs();
    int now = copies;
    while ((now = copiesOnHost1()) <= copies && MonotonicMs() < giveUp) {
    }
    if (now <= copies) {
      std::fprintf(stderr, "service_bench: export %d never became visible\n%s", i,
                   net.ReadLog("service1").c_str());
      return false;
    }
    samples.push_back(MonotonicMs() - exported);
    copies = now;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  for (pid_t pid : exporters) net.Signal(pid, SIGTERM);
  std::sort(samples.begin(), samples.end());
  std::printf("figure: export_to_visible %.0f ms\n", samples[samples.size() / 2]);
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
  std::vector<double> samples;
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
    while (copiesOnHost1() > 0 && MonotonicMs() < stopped + kGoneTimeoutMs) {
    }
    if (copiesOnHost1() > 0) {
      std::fprintf(stderr, "service_bench: leave: round %d, the copy stayed\n%s", i,
                   net.ReadLog("service1").c_str());
      return false;
    }
    samples.push_back(MonotonicMs() - stopped);
    net.WaitExit(service, kGoneTimeoutMs);
    net.Signal(app, SIGKILL);
  }
  std::sort(samples.begin(), samples.end());
  std::printf("figure: leave_to_gone %.0f ms\n", samples[samples.size() / 2]);
  return true;
}

}  // namespace

int main() {
  if (!CTestNetwork::Available()) {
    std::printf("service_bench: needs root and iproute2; no figures\n");
    return 0;
  }
  const char* env = std::getenv("TALIX_LOAD_SECONDS");
  const int loadSeconds = env ? std::max(30, std::atoi(env)) : kDefaultLoadSeconds;
  // SERVICE_BENCH_JOIN_ONLY: start, idle memory and join only.
  const bool joinOnly = std::getenv("SERVICE_BENCH_JOIN_ONLY") != nullptr;
  if (std::getenv("SERVICE_BENCH_LEAVE_ONLY")) return BenchLeaveToGone() ? 0 : 1;
  int status = joinOnly || BenchExportToVisible() ? 0 : 1;
  if (!joinOnly && !BenchLeaveToGone()) status = 1;
  CTestNetwork net(2);

  // Start to barrier: the waiter polls every 5 ms and prints when it saw it.
  const pid_t waiter = net.Start(0, {TALIX_FAKE_HOSTS, "barrier"}, "barrier");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double spawned = MonotonicMs();
  pid_t service = net.Start(0, {TALIX_SERVICE_PATH}, "service");
  if (net.WaitExit(waiter, kReadyTimeoutMs) != 0) {
    std::fprintf(stderr, "service_bench: barrier not lowered\n%s", net.ReadLog("service").c_str());
    return 1;
  }
  const double lowered = std::atof(net.ReadLog("barrier").c_str()) / 1e6;
  std::printf("figure: start_to_barrier %.0f ms\n", lowered - spawned);

  std::this_thread::sleep_for(std::chrono::seconds(kIdleSettleS));
  const long idleKiB = ResidentKiB(service);
  std::printf("figure: service_rss_idle %.1f MiB\n", idleKiB / 1024.0);

  if (joinOnly) return JoinFigures(net, service) != 0 ? 1 : status;

  std::string ior;
  net.Run(0, {TALIX_HOSTS_APP, "ior"}, &ior);
  while (!ior.empty() && (ior.back() == '\n' || ior.back() == ' ')) ior.pop_back();

  // 100 hosts x 6 types x 20 offers held by the service.
  std::string out;
  net.Run(1,
          {TALIX_FAKE_HOSTS, "load", net.Address(1), "16", std::to_string(kMemoryHosts),
           std::to_string(kMemoryOffersPerType), std::to_string(kMemorySeconds), ior},
          &out, (kMemorySeconds + 120) * 1000);
  const tReplication memory = ParseLoad(out);
  const long heldKiB = ResidentKiB(service);
  std::printf("figure: service_rss_100x6x20 %.1f MiB\n", heldKiB / 1024.0);
  std::printf("figure: replicate_120_offers_mean %.0f ms\n", memory.meanMs);
  if (memory.replicated != kMemoryHosts) {
    std::fprintf(stderr, "service_bench: %d of %d hosts copied: %s\n", memory.replicated,
                 kMemoryHosts, out.c_str());
    status = 1;
  }

  // Load: 1000 simulated hosts in 4 processes.
  std::vector<pid_t> loaders;
  const double cpuBefore = CpuSeconds(service);
  const auto loadStart = std::chrono::steady_clock::now();
  for (int p = 0; p < kLoadProcesses; ++p)
    loaders.push_back(
        net.Start(1,
                  {TALIX_FAKE_HOSTS, "load", net.Address(1), std::to_string(32 + p),
                   std::to_string(kLoadHostsPerProcess), "1", std::to_string(loadSeconds), ior},
                  "load" + std::to_string(p)));
  long peakKiB = 0;
  for (bool running = true; running;) {
    peakKiB = std::max(peakKiB, ResidentKiB(service));
    running = false;
    for (pid_t pid : loaders)
      if (net.WaitExit(pid, 0) == -2) running = true;
    if (running) std::this_thread::sleep_for(std::chrono::milliseconds(kSampleMs));
    if (std::chrono::steady_clock::now() - loadStart > std::chrono::seconds(loadSeconds + 180)) {
      std::fprintf(stderr, "service_bench: load processes did not end\n");
      return 1;
    }
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - loadStart).count();
  const double cpu = CpuSeconds(service) - cpuBefore;
  int replicated = 0, still = 0, hosts = 0;
  double meanSum = 0, worst = 0;
  for (int p = 0; p < kLoadProcesses; ++p) {
    const tReplication r = ParseLoad(net.ReadLog("load" + std::to_string(p)));
    if (!r.parsed) std::fprintf(stderr, "%s", net.ReadLog("load" + std::to_string(p)).c_str());
    replicated += r.replicated;
    still += r.still;
    hosts += kLoadHostsPerProcess;
    meanSum += r.meanMs * r.replicated;
    worst = std::max(worst, r.maxMs);
  }
  std::printf("figure: load_hosts %d hosts\n", hosts);
  std::printf("figure: load_hosts_replicated %d hosts\n", replicated);
  std::printf("figure: load_hosts_still_held_at_end %d hosts\n", still);
  std::printf("figure: load_replication_mean %.0f ms\n", replicated ? meanSum / replicated : 0.0);
  std::printf("figure: load_replication_max %.0f ms\n", worst);
  std::printf("figure: load_service_cpu %.1f %%\n", 100.0 * cpu / wall);
  std::printf("figure: load_service_rss_peak %.1f MiB\n", peakKiB / 1024.0);
  std::printf("figure: load_seconds %d s\n", loadSeconds);
  std::printf("ratio: rss_100x6x20_vs_idle %.2f\n", idleKiB > 0 ? double(heldKiB) / idleKiB : 0.0);
  std::printf("ratio: rss_load_vs_idle %.2f\n", idleKiB > 0 ? double(peakKiB) / idleKiB : 0.0);
  if (replicated != hosts || still != hosts) {
    std::fprintf(stderr, "service_bench: load: %d copied, %d still held, of %d hosts\n", replicated,
                 still, hosts);
    status = 1;
  }
  if (net.WaitExit(service, 0) != -2) {
    std::fprintf(stderr, "service_bench: the service ended\n");
    status = 1;
  }
  if (JoinFigures(net, service) != 0) status = 1;
  return status;
}
