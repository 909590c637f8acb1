// engine_bench: what the discovery engine costs against a floor measured in the
// same run.
//   intake:      the capacity of the engine for pings in steady state (1000
//                hosts already replicated): a separate sender process blasts
//                pre-marshalled Ping datagrams at a fixed rate above what either
//                side absorbs; the figure is pings processed per second by the
//                engine against pings delivered per second to a servant that
//                only counts them. Floor and engine alternate over several
//                rounds; three runs of rounds are printed, each its median.
//                Those pings are handled at intake (the share is printed); the
//                worker path is measured apart, with pings that each bring
//                their host another instance (intake_worker_path).
//   replication: copying one remote host (6 types x 100 offers, a trader in
//                another process, IIOP on loopback) against a bare client that
//                makes the same 6 queries and the same exports.
// Prints "figure: <name> <value> <unit>" lines, then "ratio: <name> <value>".
//                Engine and bare rounds alternate, the warm-up rounds are not
//                counted; the ratio is the median of the rounds' ratios,
//                printed with their quartiles and range against it.
// Environment: ENGINE_BENCH_RUNS (replication runs, default 21; the median
// counts), ENGINE_BENCH_SKIP_INTAKE, ENGINE_BENCH_SKIP_REPLICATION.
#include <Miop/GiopRequest.h>
#include <Miop/MiopCore.h>
#include <Miop/MiopPacket.h>
#include <Miop/MiopTalix.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "EngineWorld.h"
#include "engine/EngineQuery.h"
#include "engine/EngineState.h"
#include "engine/LinkedHostTable.h"
#include "engine/MallocArenas.h"
#include "engine/ThreadManager.h"

extern char** environ;

using namespace EngineTest;
using DiscoveryEngine::kNumServiceTypes;
using DiscoveryEngine::sServiceTypes;
using DiscoveryEngine::sThreadManager;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kHosts = 1000;
constexpr int kOffersPerType = 100;
constexpr int kReplicationRuns = 21;
// The workers take pings in turn: the warm-up gives each of them one round (and opens the
// connections), so that every measured round runs on a worker that has run before, as in a
// service in steady state.
constexpr int kReplicationWarmUp = DiscoveryEngine::kWorkerThreads + 1;
const int kReplicationRunsEnv =
    std::max(1, std::getenv("ENGINE_BENCH_RUNS") ? std::atoi(std::getenv("ENGINE_BENCH_RUNS"))
                                                 : kReplicationRuns);

// Intake: the sender offers kOfferedRate datagrams per second for kSendTime;
// the counters are read over kMeasured, after kSettle (queues filled) and
// before the sender stops.
constexpr int kIntakeRuns = 3;
constexpr int kIntakeRounds = 5;  // per run, floor and engine alternating
constexpr long kOfferedRate = 120000;
constexpr auto kSendTime = std::chrono::milliseconds(1000);
constexpr auto kSettle = std::chrono::milliseconds(200);
constexpr auto kMeasured = std::chrono::milliseconds(600);
// How long a counter must stand still before a backlog counts as drained.
constexpr auto kQuiet = std::chrono::milliseconds(150);
constexpr auto kDrainLimit = std::chrono::seconds(20);
const char* const kSenderFlag = "--send-pings";

// The floor: a servant that only counts what MIOP delivers.
class CCountingDiscovery : public virtual POA_Talix::Discovery {
 public:
  std::atomic<unsigned long> mPings{0};
  void Ping(const char*, CosTrading::Lookup_ptr, CORBA::LongLong) override { ++mPings; }
  void RebuildDatabase() override {}
  void ForceShutdown() override {}
  void GenericSimpleMethod(CORBA::Long, CORBA::Long, const char*) override {}
  void GenericComplexMethod(const Talix::tGenericSendData&) override {}
};

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

template <class T>
T median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// --- the sender process ------------------------------------------------------

// Reads the datagrams (each: 4-byte length, then the bytes) from file and sends
// them round-robin to address:port at rate per second for milliseconds.
int sendPings(const char* file, const char* address, int port, long rate, long milliseconds) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::vector<char>> datagrams;
  std::uint32_t size = 0;
  while (datagrams.size() < 100000 && in.read(reinterpret_cast<char*>(&size), sizeof size)) {
    if (size == 0 || size > Miop::kMaxDatagramSize) return 2;
    std::vector<char> d(size);
    if (!in.read(d.data(), size)) return 2;
    datagrams.push_back(std::move(d));
  }
  if (datagrams.empty()) return 2;
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  in_addr loopback{};
  inet_pton(AF_INET, "127.0.0.1", &loopback);
  if (fd < 0 || inet_pton(AF_INET, address, &to.sin_addr) != 1 ||
      ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback) != 0)
    return 3;
  const auto start = Clock::now();
  const auto end = start + std::chrono::milliseconds(milliseconds);
  std::uint64_t sent = 0;
  for (auto now = start; now < end; now = Clock::now()) {
    const auto due = static_cast<std::uint64_t>(seconds(now - start) * static_cast<double>(rate));
    if (sent >= due) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      continue;
    }
    for (; sent < due; ++sent) {
      const auto& d = datagrams[sent % datagrams.size()];
      ::sendto(fd, d.data(), d.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  }
  ::close(fd);
  return 0;
}

// --- the intake measurement --------------------------------------------------

struct tTarget {
  std::string address;
  int port = 0;
  std::string url;
  std::string file;  // the datagrams for this group
};

// Marshals one Ping per host identifier and instance for the group of target,
// each a single datagram, and writes them to target.file: every host with the
// first instance, then every host with the next, and so on.
void writeDatagrams(const tTarget& target, const std::vector<std::string>& ids,
                    CosTrading::Lookup_ptr lookup, const std::vector<CORBA::LongLong>& instances) {
  const Miop::tGroupUrl group = Miop::ParseGroupUrl(target.url.c_str());
  const std::vector<std::uint8_t> profile = Miop::EncodeGroupProfile(group);
  std::ofstream out(target.file, std::ios::binary | std::ios::trunc);
  CORBA::ULong requestId = 1;
  for (CORBA::LongLong instance : instances)
    for (const auto& id : ids) {
      Miop::CRequestWriter writer(profile, "Ping", requestId++);
      writer.body().marshalString(id.c_str());
      CosTrading::Lookup::_marshalObjRef(lookup, writer.body());
      instance >>= writer.body();
      const std::vector<std::uint8_t> message = writer.Finish();
      const auto datagrams = Miop::FragmentMessage(
          message.data(), message.size(), Miop::NextUniqueId(), Miop::kDefaultMaxDatagramSize);
      for (const auto& d : datagrams) {
        const auto size = static_cast<std::uint32_t>(d.size());
        out.write(reinterpret_cast<const char*>(&size), sizeof size);
        out.write(reinterpret_cast<const char*>(d.data()), size);
      }
    }
  if (!out) throw std::runtime_error("cannot write " + target.file);
}

pid_t startSender(const tTarget& target) {
  const std::string port = std::to_string(target.port);
  const std::string rate = std::to_string(kOfferedRate);
  const std::string ms =
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(kSendTime).count());
  std::vector<std::string> args{"engine_bench", kSenderFlag, target.file, target.address,
                                port,           rate,        ms};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("cannot start the ping sender");
  return pid;
}

// Waits until counter has stood still for kQuiet (a backlog is drained).
template <class Counter>
void waitQuiet(Counter counter) {
  const auto limit = Clock::now() + kDrainLimit;
  unsigned long last = counter();
  auto lastChange = Clock::now();
  while (Clock::now() - lastChange < kQuiet && Clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const unsigned long now = counter();
    if (now != last) {
      last = now;
      lastChange = Clock::now();
    }
  }
}

// One blast at target: the rate at which counter grows while the sender runs.
template <class Counter>
double blastRate(const tTarget& target, Counter counter) {
  const pid_t sender = startSender(target);
  std::this_thread::sleep_for(kSettle);
  const unsigned long before = counter();
  const auto start = Clock::now();
  std::this_thread::sleep_for(kMeasured);
  const unsigned long after = counter();
  const double elapsed = seconds(Clock::now() - start);
  int status = 0;
  waitpid(sender, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("the ping sender failed");
  waitQuiet(counter);
  return static_cast<double>(after - before) / elapsed;
}

void intake(CEngineWorld& world) {
  if (std::getenv("ENGINE_BENCH_SKIP_INTAKE")) return;
  CORBA::ORB_ptr orb = CEngineWorld::ORB();
  std::vector<std::string> ids;
  for (int n = 0; n < kHosts; ++n) ids.push_back(RemoteID(1000 + n));

  // Steady state: every host replicated once (their offers: none).
  const std::uint64_t before = sThreadManager.CompletedCommands();
  for (const auto& id : ids) world.Discovery()->Ping(id.c_str(), world.LocalLookup(), 1);
  world.WaitForCommands(before + kHosts);

  // Groups of this process only: ports from the process id, so that two runs
  // on one machine do not hear each other.
  const int port = 47000 + static_cast<int>(getpid() % 4000) * 2;
  const std::string dir = "/tmp/engine-bench-" + std::to_string(getpid());
  if (mkdir(dir.c_str(), 0700) != 0) throw std::runtime_error("cannot create " + dir);
  auto target = [&](int n, int p) {
    tTarget t;
    t.address = "239.255.3." + std::to_string(n);
    t.port = p;
    t.url = "corbaloc:miop:1.0@1.0-TalixDiscovery-" + std::to_string(n) + "/" + t.address + ":" +
            std::to_string(p);
    t.file = dir + "/group" + std::to_string(n);
    return t;
  };
  const tTarget engineTarget = target(1, port), floorTarget = target(2, port + 1);
  const tTarget workerTarget = target(3, port + 2);
  // Steady state: the instance the hosts were copied at (handled at intake).
  writeDatagrams(engineTarget, ids, world.LocalLookup(), {1});
  writeDatagrams(floorTarget, ids, world.LocalLookup(), {1});
  // The worker path: every ping brings its host another instance (two that
  // alternate), so each is queued and copies the host (no offers) again.
  writeDatagrams(workerTarget, ids, world.LocalLookup(), {2, 3});

  Miop::tReceiveOptions receive;
  receive.interfaceAddress = "127.0.0.1";
  Miop::CGroupAdapter adapter(orb, receive);
  Miop::tSendOptions send;
  send.interfaceAddress = "127.0.0.1";
  Talix::Discovery_var engineGroup =
      Miop::ResolveGroup<Talix::Discovery>(orb, engineTarget.url.c_str(), send);
  Talix::Discovery_var floorGroup =
      Miop::ResolveGroup<Talix::Discovery>(orb, floorTarget.url.c_str(), send);

  PortableServer::ObjectId_var engineID = adapter.create_id_for_reference(engineGroup);
  // The servant already has an id in the discovery POA; bind a second
  // single-threaded POA for the group, as the service binds its servant.
  PortableServer::POAManager_var manager = world.RootPOA()->the_POAManager();
  PortableServer::POA_var enginePOA =
      Miop::CreateGroupPoa(world.RootPOA(), "BenchEngine", manager, true);
  PortableServer::POA_var floorPOA =
      Miop::CreateGroupPoa(world.RootPOA(), "BenchFloor", manager, true);
  adapter.activate_object_with_id(enginePOA, engineID, &world.Servant());
  Talix::Discovery_var workerGroup =
      Miop::ResolveGroup<Talix::Discovery>(orb, workerTarget.url.c_str(), send);
  PortableServer::ObjectId_var workerID = adapter.create_id_for_reference(workerGroup);
  PortableServer::POA_var workerPOA =
      Miop::CreateGroupPoa(world.RootPOA(), "BenchEngineWorker", manager, true);
  adapter.activate_object_with_id(workerPOA, workerID, &world.Servant());

  CCountingDiscovery floorServant;
  PortableServer::ObjectId_var floorID = adapter.create_id_for_reference(floorGroup);
  adapter.activate_object_with_id(floorPOA, floorID, &floorServant);

  auto floorCount = [&] { return floorServant.mPings.load(); };
  // Pings handled: those run by the workers and those handled at intake.
  auto engineCount = [] { return static_cast<unsigned long>(sThreadManager.CompletedCommands()); };
  auto atIntakeCount = [] { return static_cast<unsigned long>(sThreadManager.HandledAtIntake()); };
  std::vector<double> floorRates, engineRates, runRatios, workerRates;
  const unsigned long atIntakeBefore = atIntakeCount(), engineBefore = engineCount();
  for (int run = 0; run < kIntakeRuns; ++run) {
    std::vector<double> ratios;
    for (int round = 0; round < kIntakeRounds; ++round) {
      const double floor = blastRate(floorTarget, floorCount);
      const double engine = blastRate(engineTarget, engineCount);
      floorRates.push_back(floor);
      engineRates.push_back(engine);
      ratios.push_back(floor > 0 ? engine / floor : 0.0);
    }
    runRatios.push_back(median(ratios));
  }
  const double atIntakeShare = static_cast<double>(atIntakeCount() - atIntakeBefore) /
                               static_cast<double>(std::max(1ul, engineCount() - engineBefore));
  for (int run = 0; run < kIntakeRuns; ++run)
    workerRates.push_back(blastRate(workerTarget, engineCount));
  workerPOA->deactivate_object(workerID);
  adapter.shutdown();
  floorPOA->deactivate_object(floorID);
  std::remove(engineTarget.file.c_str());
  std::remove(floorTarget.file.c_str());
  std::remove(workerTarget.file.c_str());
  rmdir(dir.c_str());

  const double ratio = median(runRatios);
  const auto [low, high] = std::minmax_element(runRatios.begin(), runRatios.end());
  std::printf("figure: intake_offered %ld pings/s\n", kOfferedRate);
  std::printf("figure: intake_receive_only %.0f pings/s\n", median(floorRates));
  std::printf("figure: intake_engine %.0f pings/s\n", median(engineRates));
  std::printf("figure: intake_at_intake_share %.3f\n", atIntakeShare);
  std::printf("figure: intake_worker_path %.0f pings/s\n", median(workerRates));
  for (size_t run = 0; run < runRatios.size(); ++run)
    std::printf("figure: intake_vs_receive_run%zu %.3f\n", run + 1, runRatios[run]);
  std::printf("figure: intake_run_spread %+.1f%% %+.1f%%\n",
              ratio > 0 ? (*low / ratio - 1) * 100 : 0.0,
              ratio > 0 ? (*high / ratio - 1) * 100 : 0.0);
  std::printf("ratio: intake_vs_receive %.3f\n", ratio);
}

void replication(CEngineWorld& world) {
  if (std::getenv("ENGINE_BENCH_SKIP_REPLICATION")) return;
  CRemoteHost remote(RemoteID(4000));
  for (int i = 0; i < kNumServiceTypes; ++i)
    remote.Command("export " + std::to_string(i) + " " + std::to_string(kOffersPerType) +
                   " hostid");

  // The bare client: the same six queries and the same exports; with stamp,
  // also the Offer_ID stamp (one modify per copy) that every engine copy gets.
  auto bareCopy = [&](bool stamp) {
    const auto start = Clock::now();
    for (int i = 0; i < kNumServiceTypes; ++i) {
      CosTrading::OfferSeq_var offers;
      CosTrading::OfferIterator_var iterator;
      DiscoveryEngine::QueryOffers(remote.Lookup(), sServiceTypes[i],
                                   DiscoveryEngine::EqualsConstraint("Host_ID", remote.HostID()),
                                   offers, iterator);
      for (CORBA::ULong o = 0; o < offers->length(); ++o) {
        CORBA::String_var id = world.LocalRegister()->_cxx_export(
            offers[o].reference, sServiceTypes[i], offers[o].properties);
        if (!stamp) continue;
        CosTrading::PropertyNameSeq none;
        CosTrading::PropertySeq modify;
        modify.length(1);
        modify[0].name = CORBA::string_dup("Offer_ID");
        modify[0].value <<= id.in();
        world.LocalRegister()->modify(id.in(), none, modify);
      }
      if (!CORBA::is_nil(iterator)) iterator->destroy();
    }
    const double elapsed = seconds(Clock::now() - start);
    for (int i = 0; i < kNumServiceTypes; ++i) {
      try {
        world.LocalRegister()->withdraw_using_constraint(
            sServiceTypes[i],
            DiscoveryEngine::EqualsConstraint("Host_ID", remote.HostID()).c_str());
      } catch (...) {
      }
    }
    return elapsed;
  };

  std::vector<double> engineTimes, bareTimes, stampedTimes;
  // The first rounds open connections and warm every worker: not counted.
  for (int run = -kReplicationWarmUp; run < kReplicationRunsEnv; ++run) {
    // The engine: a new instance number copies all six types.
    const auto start = Clock::now();
    world.PingAndWait(remote.HostID(), remote.Lookup(), 100 + kReplicationWarmUp + run);
    const double engine = seconds(Clock::now() - start);
    world.Discovery()->RebuildDatabase();  // withdraws the copies again
    const double bare = bareCopy(false);
    const double stamped = bareCopy(true);
    if (run < 0) continue;
    engineTimes.push_back(engine);
    bareTimes.push_back(bare);
    stampedTimes.push_back(stamped);
  }
  const double engine = median(engineTimes);
  const double bare = median(bareTimes);
  const double stamped = median(stampedTimes);
  std::printf("figure: replicate_engine %.1f ms\n", engine * 1000);
  std::printf("figure: replicate_bare %.1f ms\n", bare * 1000);
  std::printf("figure: replicate_bare_stamped %.1f ms\n", stamped * 1000);
  // Each run's engine copy against the bare copies right after it: a burst of
  // load from other programs then touches both sides of a ratio alike.
  std::vector<double> vsBare, vsStamped;
  for (size_t run = 0; run < engineTimes.size(); ++run) {
    vsBare.push_back(engineTimes[run] / bareTimes[run]);
    vsStamped.push_back(engineTimes[run] / stampedTimes[run]);
  }
  const double ratio = median(vsBare);
  std::sort(vsBare.begin(), vsBare.end());
  // The rounds' ratio at quantile q, against the median, in percent.
  auto spread = [&](double q) {
    return (vsBare[static_cast<size_t>(q * static_cast<double>(vsBare.size() - 1) + 0.5)] / ratio -
            1) *
           100;
  };
  std::printf("figure: replicate_vs_bare_rounds %zu\n", vsBare.size());
  std::printf("figure: replicate_vs_bare_quartiles %+.1f%% %+.1f%%\n", spread(0.25), spread(0.75));
  std::printf("figure: replicate_vs_bare_range %+.1f%% %+.1f%%\n", spread(0), spread(1));
  std::printf("ratio: replicate_vs_bare %.3f\n", ratio);
  std::printf("ratio: replicate_vs_bare_stamped %.3f\n", median(vsStamped));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::strcmp(argv[1], kSenderFlag) == 0)
    return sendPings(argv[2], argv[3], std::atoi(argv[4]), std::atol(argv[5]), std::atol(argv[6]));
  // The engine runs here as it runs in the service, whose malloc arenas are limited too.
  DiscoveryEngine::LimitMallocArenas();
  try {
    CEngineWorld world;
    replication(world);
    intake(world);
  } catch (const Miop::BadGroupUrl& e) {
    std::fprintf(stderr, "engine_bench: %s\n", e.message());
    return 1;
  } catch (const CORBA::Exception& e) {
    std::fprintf(stderr, "engine_bench: CORBA exception %s\n", e._name());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "engine_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
