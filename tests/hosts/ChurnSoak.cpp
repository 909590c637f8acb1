// talix_churn_soak: the discovery service on a studio network under churn.
//
// N test hosts each run the service and one application that exports one
// offer and exports it again into every new trader of its host. For a while,
// at random: a service is killed and restarted, a service is killed and left
// down (a later restart brings it back), a host is cut off the network for
// 15 s or 40 s, every service is told to restart its ORB (ForceShutdown) or
// to copy every host again (RebuildDatabase), one service alone restarts its
// ORB (a ForceShutdown that only its own host received), a host's address is
// renewed with another one (its application then starts again, as a studio
// application that follows the change does), a service is stopped cleanly
// (SIGTERM: it says it leaves) and left down. Then the network is left alone,
// and every live host's trader must hold exactly one copy of the offer of
// every live host and nothing else (no copy of a host whose service is down).
//
//   talix_churn_soak [--seconds S] [--hosts N] [--seed X] [--logs DIR]
//
// Prints the seed and every step; on failure, what each host holds. Exit 0
// when the network settles as it must, 1 when not, 2 on a usage error, 77
// when this machine cannot build a test network (not root).
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "HostPrograms.h"
#include "TestNetwork.h"

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

const int kSkipped = 77;
const int kPollMs = 3000;
// Before the churn: the first pings, copying, a loaded machine.
const int kFirstConvergenceS = 60;
// The pause between two churn steps, in seconds.
const int kMinStepS = 3;
const int kMaxStepS = 10;
const int kShortCutS = 15;
const int kLongCutS = 40;

// After the churn the state must hold from kSettleS on, for kStableS. A
// service killed at the last moment pinged at most 7 s before; the others drop
// it once its last ping is more than 30 s old, at their next own ping (7 s
// period): 38 s, plus queued work. A ForceShutdown at the last moment takes
// up to 10 s to be noticed, 7 s to the new generation's first ping and one
// more ping to announce the application's new export: about 30 s. Stable for
// two ping periods: no late drop, no late doubled copy.
const int kSettleS = 45;
const int kStableS = 14;
const int kQuietLimitS = 100;

// The application of host i exports this type.
const char* const kTypes[] = {"Talix_Node_Browsers", "Talix_PX512_Surfaces", "Talix_Varos",
                              "Talix_Workstations",  "Firmware_Updates",     "KoControl_Apps"};
const int kTypeCount = sizeof kTypes / sizeof kTypes[0];

struct tOptions {
  int seconds = 180;
  int hosts = 6;
  unsigned long seed = 0;
  bool haveSeed = false;
  std::string logDir;
};

bool parseNumber(const char* text, long min, long max, long& value) {
  char* end = nullptr;
  value = strtol(text, &end, 10);
  return end != text && *end == '\0' && value >= min && value <= max;
}

std::optional<tOptions> parseOptions(int argc, char** argv) {
  tOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const char* value = argv[++i];
    long number = 0;
    if (name == "--seconds" && parseNumber(value, 0, 24 * 3600, number))
      options.seconds = static_cast<int>(number);
    else if (name == "--hosts" && parseNumber(value, 2, 8, number))
      options.hosts = static_cast<int>(number);
    else if (name == "--seed" && parseNumber(value, 0, 0x7fffffff, number)) {
      options.seed = static_cast<unsigned long>(number);
      options.haveSeed = true;
    } else if (name == "--logs" && *value)
      options.logDir = value;
    else
      return std::nullopt;
  }
  if (!options.haveSeed) options.seed = std::random_device()() & 0x7fffffff;
  return options;
}

// One held offer, as the hosts app's query prints it.
struct tHeld {
  std::string type, hostID;
  bool operator<(const tHeld& o) const {
    return type != o.type ? type < o.type : hostID < o.hostID;
  }
  bool operator==(const tHeld& o) const { return type == o.type && hostID == o.hostID; }
};
using tHoldings = std::map<tHeld, int>;  // offer -> copies

struct tHost {
  pid_t service = -1;
  pid_t app = -1;
  bool up = false;        // the service runs
  bool moved = false;     // the host's address is its second one
  bool connected = true;  // the veth is up
  Clock::time_point reconnectAt;
};

class CSoak {
 public:
  CSoak(const tOptions& options)
      : mOptions(options), mNet(options.hosts), mRandom(options.seed), mHosts(options.hosts) {}

  int Run() {
    mStart = Clock::now();
    for (int i = 0; i < hostCount(); ++i) startService(i);
    for (int i = 0; i < hostCount(); ++i)
      if (!TalixTest::ServiceReady(mNet, i)) {
        say("service of host %d not ready", i);
        return finish(false);
      }
    for (int i = 0; i < hostCount(); ++i) startApp(i);
    const Clock::time_point exported = Clock::now();
    if (!waitConverged(0, kFirstConvergenceS, 0)) {
      say("no convergence before the churn");
      return finish(false);
    }
    say("converged %.0f s after the exports; churn for %d s", since(exported), mOptions.seconds);

    churn();

    std::string live;
    for (int i = 0; i < hostCount(); ++i)
      if (mHosts[i].up) live += " " + std::to_string(i);
    say("churn over; quiet; live hosts:%s", live.c_str());
    const bool settled = waitConverged(kSettleS, kQuietLimitS, kStableS);
    return finish(settled && mCrashes == 0);
  }

 private:
  int hostCount() const { return mOptions.hosts; }
  static std::string service(int host) { return "service" + std::to_string(host); }
  static std::string app(int host) { return "app" + std::to_string(host); }

  double since(Clock::time_point t) const { return Seconds(Clock::now() - t).count(); }

  void say(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    printf("[%6.1f s] %s\n", since(mStart), text);
    fflush(stdout);
  }

  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(mRandom); }

  void startService(int host) {
    mHosts[host].service = TalixTest::StartService(mNet, host, service(host));
    mHosts[host].up = mHosts[host].service > 0;
  }

  void startApp(int host) {
    mHosts[host].app =
        TalixTest::StartHostsApp(mNet, host, {"follow", kTypes[host % kTypeCount]}, app(host));
  }

  // The host's address now: its own, or the second one after a renewal.
  std::string addressOf(int host) const {
    return mHosts[host].moved ? "10.77.0." + std::to_string(100 + host + 1) : mNet.Address(host);
  }

  // A renewed lease with another address: the new one comes, the old one goes.
  void moveAddress(int host) {
    const std::string from = addressOf(host);
    mHosts[host].moved = !mHosts[host].moved;
    const std::string to = addressOf(host);
    // The new address comes in beside the old one: without promotion the
    // kernel would take it away with the old primary and leave none.
    const bool ok =
        mNet.Run(host, {"sysctl", "-qw", "net.ipv4.conf.eth0.promote_secondaries=1"}) == 0 &&
        mNet.HostIp(host, {"addr", "add", to + "/24", "dev", "eth0"}) &&
        mNet.HostIp(host, {"addr", "del", from + "/24", "dev", "eth0"});
    // The application's objects carry the address its ORB took: it starts again.
    mNet.Signal(mHosts[host].app, SIGTERM);
    mNet.WaitExit(mHosts[host].app, 10000);
    startApp(host);
    say("host %d: address %s -> %s%s", host, from.c_str(), to.c_str(), ok ? "" : " (ip FAILED)");
  }

  // SIGTERM: the service says it leaves and ends.
  void stopService(int host) {
    mNet.Signal(mHosts[host].service, SIGTERM);
    const int status = mNet.WaitExit(mHosts[host].service, 15000);
    if (status == -2) mNet.Signal(mHosts[host].service, SIGKILL);
    mHosts[host].up = false;
    say("host %d: service stopped cleanly (status %d), left down", host, status);
  }

  void killService(int host) {
    mNet.Signal(mHosts[host].service, SIGKILL);
    mHosts[host].up = false;
  }

  // A service that ended on its own has crashed: counted, and the host is down.
  void noteCrashes() {
    for (int i = 0; i < hostCount(); ++i) {
      if (!mHosts[i].up) continue;
      const int status = mNet.WaitExit(mHosts[i].service, 0);
      if (status == -2) continue;
      say("FAULT: the service of host %d ended by itself (status %d)", i, status);
      mHosts[i].up = false;
      ++mCrashes;
    }
  }

  void reconnectDue(bool all) {
    for (int i = 0; i < hostCount(); ++i) {
      tHost& h = mHosts[i];
      if (h.connected || (!all && Clock::now() < h.reconnectAt)) continue;
      mNet.SetConnected(i, true);
      h.connected = true;
      say("host %d connected again", i);
    }
  }

  // A host from which a control operation reaches the others, or -1.
  int controlHost() {
    std::vector<int> candidates;
    for (int i = 0; i < hostCount(); ++i)
      if (mHosts[i].connected) candidates.push_back(i);
    if (candidates.empty()) return -1;
    return candidates[pick(0, static_cast<int>(candidates.size()) - 1)];
  }

  // Sends a control operation to every host, or with alone >= 0 from that
  // host with TTL 0, so that it reaches that host only (a lost datagram).
  void control(const char* operation, int alone = -1) {
    const int from = alone >= 0 ? alone : controlHost();
    if (from < 0) return;
    std::vector<std::string> argv{TALIX_DISCOVERYCTL, "--interface", addressOf(from), "-q"};
    if (alone >= 0) argv.insert(argv.end(), {"--ttl", "0"});
    argv.push_back(operation);
    const int rc = mNet.Run(from, argv);
    say("%s sent from host %d%s%s", operation, from, alone >= 0 ? " to itself alone" : "",
        rc == 0 ? "" : " (the send FAILED)");
  }

  void step() {
    const int host = pick(0, hostCount() - 1);
    int down = 0;
    for (const tHost& h : mHosts) down += h.up ? 0 : 1;
    // At most a third of the hosts down at once, so that most of the network
    // takes part in every step.
    const int maxDown = std::max(1, hostCount() / 3);
    const int roll = pick(0, 99);
    if (roll < 25 || (!mHosts[host].up && roll < 45)) {
      if (mHosts[host].up) killService(host);
      startService(host);
      say("host %d: service (re)started", host);
    } else if (roll < 32) {
      if (down >= maxDown) return;
      killService(host);
      say("host %d: service killed, left down", host);
    } else if (roll < 38) {
      if (down >= maxDown) return;
      stopService(host);
    } else if (roll < 45) {
      moveAddress(host);
    } else if (roll < 70) {
      if (!mHosts[host].connected) return;
      const int seconds = pick(0, 1) ? kLongCutS : kShortCutS;
      if (!mNet.SetConnected(host, false)) {
        say("host %d: cannot cut its link", host);
        return;
      }
      mHosts[host].connected = false;
      mHosts[host].reconnectAt = Clock::now() + std::chrono::seconds(seconds);
      say("host %d: cut off for %d s", host, seconds);
    } else if (roll < 80) {
      control("restart");
    } else if (roll < 87) {
      if (mHosts[host].up) control("restart", host);
    } else {
      control("rebuild");
    }
  }

  // Someone looks at the offers of a host, as a browser of offers would: the
  // store and the trader serve outside readers during the churn too.
  void browse() {
    const int host = pick(0, hostCount() - 1);
    tHoldings held;
    if (mHosts[host].up && holdings(host, held)) {
      int copies = 0;
      for (const auto& entry : held) copies += entry.second;
      say("host %d: %d offers held", host, copies);
    }
  }

  void churn() {
    const Clock::time_point end = Clock::now() + std::chrono::seconds(mOptions.seconds);
    Clock::time_point next = Clock::now() + std::chrono::seconds(pick(kMinStepS, kMaxStepS));
    while (Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      reconnectDue(false);
      noteCrashes();
      if (Clock::now() < next) continue;
      step();
      browse();
      next = Clock::now() + std::chrono::seconds(pick(kMinStepS, kMaxStepS));
    }
    reconnectDue(true);
  }

  // What the host's trader holds; false when it did not answer.
  bool holdings(int host, tHoldings& held) {
    held.clear();
    std::vector<TalixTest::tHeldOffer> offers;
    if (!TalixTest::HeldOffers(mNet, host, offers)) return false;
    for (const auto& o : offers) ++held[{o.type, o.hostID}];
    return true;
  }

  tHoldings expected() const {
    tHoldings want;
    for (int j = 0; j < hostCount(); ++j)
      if (mHosts[j].up) want[{kTypes[j % kTypeCount], mNet.HostID(j)}] = 1;
    return want;
  }

  // The host that published hostID, or its identifier when none did.
  std::string nameOf(const std::string& hostID) const {
    for (int j = 0; j < hostCount(); ++j)
      if (mNet.HostID(j) == hostID) return "host " + std::to_string(j);
    return hostID;
  }

  // Whether every live host holds what it must; with report, says what is wrong.
  bool converged(bool report) {
    const tHoldings want = expected();
    bool ok = true;
    for (int i = 0; i < hostCount(); ++i) {
      if (!mHosts[i].up) continue;
      tHoldings held;
      if (!holdings(i, held)) {
        if (report) say("host %d: its trader does not answer", i);
        ok = false;
        continue;
      }
      if (held == want) continue;
      ok = false;
      if (!report) continue;
      std::string text;
      for (const auto& [offer, copies] : held)
        text += " " + offer.type + " of " + nameOf(offer.hostID) + " x" + std::to_string(copies);
      say("host %d holds:%s", i, text.empty() ? " nothing" : text.c_str());
      for (const auto& [offer, copies] : want)
        if (held.count(offer) == 0)
          say("host %d lacks %s of %s", i, offer.type.c_str(), nameOf(offer.hostID).c_str());
    }
    return ok;
  }

  // Polls until every live host holds what it must continuously for stableS,
  // at the earliest from settleS on; false after limitS. Says what is held.
  bool waitConverged(int settleS, int limitS, int stableS) {
    const Clock::time_point start = Clock::now();
    std::optional<Clock::time_point> since;
    for (;;) {
      noteCrashes();
      if (converged(false)) {
        if (!since) {
          since = Clock::now();
          say("every live host holds what it must (%.0f s)", this->since(start));
        }
        if (this->since(start) >= settleS && this->since(*since) >= stableS) return true;
      } else if (since) {
        say("the state changed again after %.0f s", this->since(*since));
        since.reset();
      }
      if (this->since(start) >= limitS) {
        say("FAULT: not settled %d s after the churn; what each host holds:", limitS);
        converged(true);
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
  }

  void keepLogs() {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::create_directories(mOptions.logDir, error);
    for (const auto& entry : fs::directory_iterator(mNet.WorkDir(), error))
      if (entry.path().extension() == ".log")
        fs::copy_file(entry.path(), fs::path(mOptions.logDir) / entry.path().filename(),
                      fs::copy_options::overwrite_existing, error);
    if (error)
      say("could not keep the logs in %s: %s", mOptions.logDir.c_str(), error.message().c_str());
  }

  int finish(bool ok) {
    if (!mOptions.logDir.empty()) keepLogs();
    if (!ok)
      for (int i = 0; i < hostCount(); ++i) {
        const std::string text = mNet.ReadLog(service(i));
        printf("---- %s (last lines) ----\n%s\n", service(i).c_str(),
               text.substr(text.size() > 2500 ? text.size() - 2500 : 0).c_str());
      }
    say("%s (seed %lu)", ok ? "PASSED" : "FAILED", mOptions.seed);
    return ok ? 0 : 1;
  }

  tOptions mOptions;
  CTestNetwork mNet;
  std::mt19937 mRandom;
  std::vector<tHost> mHosts;
  Clock::time_point mStart;
  int mCrashes = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const std::optional<tOptions> options = parseOptions(argc, argv);
  if (!options) {
    fprintf(stderr,
            "usage: talix_churn_soak [--seconds S] [--hosts 2..8] [--seed X] [--logs DIR]\n");
    return 2;
  }
  if (!CTestNetwork::Available()) {
    printf("skipped: the test network needs root and iproute2\n");
    return kSkipped;
  }
  printf("churn soak: %d hosts, %d s of churn, seed %lu\n", options->hosts, options->seconds,
         options->seed);
  fflush(stdout);
  try {
    CSoak soak(*options);
    return soak.Run();
  } catch (const std::exception& e) {
    fprintf(stderr, "talix_churn_soak: %s\n", e.what());
    return 1;
  }
}
