// engine_bench: what the discovery engine costs against a floor measured in the
// same run.
//   intake:      pings per second that the engine absorbs in steady state (1000
//                hosts already replicated), sent through a MIOP group on
//                loopback, against a servant that only counts the same pings;
//   replication: copying one remote host (6 types x 100 offers, a trader in
//                another process, IIOP on loopback) against a bare client that
//                makes the same 6 queries and the same exports.
// Prints "figure: <name> <value> <unit>" lines, then "ratio: <name> <value>".
// Environment: ENGINE_BENCH_RUNS (replication runs, default 5; the median
// counts), ENGINE_BENCH_SKIP_INTAKE, ENGINE_BENCH_SKIP_REPLICATION.
#include <Miop/Miop.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "EngineWorld.h"
#include "engine/EngineQuery.h"
#include "engine/EngineState.h"
#include "engine/LinkedHostTable.h"

using namespace EngineTest;
using DiscoveryEngine::kNumServiceTypes;
using DiscoveryEngine::sServiceTypes;
using DiscoveryEngine::sThreadManager;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kHosts = 1000;
constexpr int kIntakePings = 20000;
constexpr int kOffersPerType = 100;
constexpr int kReplicationRuns = 5;
const int kReplicationRunsEnv =
    std::max(1, std::getenv("ENGINE_BENCH_RUNS") ? std::atoi(std::getenv("ENGINE_BENCH_RUNS"))
                                                 : kReplicationRuns);
// How long a counter must stand still before a burst counts as absorbed.
constexpr auto kQuiet = std::chrono::milliseconds(300);
const char* const kEngineGroup = "corbaloc:miop:1.0@1.0-TalixDiscovery-1/239.255.3.1:46390";
const char* const kFloorGroup = "corbaloc:miop:1.0@1.0-TalixDiscovery-2/239.255.3.2:46391";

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

// Sends the pings through group and returns the rate at which counter grew.
template <class Counter>
double burstRate(Talix::Discovery_ptr group, CosTrading::Lookup_ptr lookup, Counter counter,
                 const std::vector<std::string>& ids) {
  const unsigned long before = counter();
  const auto start = Clock::now();
  for (int n = 0; n < kIntakePings; ++n) {
    try {
      group->Ping(ids[static_cast<size_t>(n) % ids.size()].c_str(), lookup, 1);
    } catch (const CORBA::TRANSIENT&) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));  // kernel buffer full
    }
  }
  unsigned long last = counter();
  auto lastChange = Clock::now();
  while (Clock::now() - lastChange < kQuiet) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const unsigned long now = counter();
    if (now != last) {
      last = now;
      lastChange = Clock::now();
    }
  }
  const double elapsed = seconds(lastChange - start);
  return elapsed > 0 ? static_cast<double>(last - before) / elapsed : 0.0;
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

  Miop::tReceiveOptions receive;
  receive.interfaceAddress = "127.0.0.1";
  Miop::CGroupAdapter adapter(orb, receive);
  Miop::tSendOptions send;
  send.interfaceAddress = "127.0.0.1";
  Talix::Discovery_var engineGroup = Miop::ResolveGroup<Talix::Discovery>(orb, kEngineGroup, send);
  Talix::Discovery_var floorGroup = Miop::ResolveGroup<Talix::Discovery>(orb, kFloorGroup, send);

  PortableServer::ObjectId_var engineID = adapter.create_id_for_reference(engineGroup);
  // The servant already has an id in the discovery POA; bind a second
  // single-threaded POA for the group, as the service binds its servant.
  CORBA::PolicyList policies;
  policies.length(2);
  policies[0] = world.RootPOA()->create_thread_policy(PortableServer::SINGLE_THREAD_MODEL);
  policies[1] = world.RootPOA()->create_id_assignment_policy(PortableServer::USER_ID);
  PortableServer::POAManager_var manager = world.RootPOA()->the_POAManager();
  PortableServer::POA_var enginePOA = world.RootPOA()->create_POA("BenchEngine", manager, policies);
  PortableServer::POA_var floorPOA = world.RootPOA()->create_POA("BenchFloor", manager, policies);
  adapter.activate_object_with_id(enginePOA, engineID, &world.Servant());

  CCountingDiscovery floorServant;
  PortableServer::ObjectId_var floorID = adapter.create_id_for_reference(floorGroup);
  adapter.activate_object_with_id(floorPOA, floorID, &floorServant);

  const double floorRate = burstRate(
      floorGroup, world.LocalLookup(), [&] { return floorServant.mPings.load(); }, ids);
  const double engineRate = burstRate(
      engineGroup, world.LocalLookup(),
      [] { return static_cast<unsigned long>(sThreadManager.CompletedCommands()); }, ids);
  adapter.shutdown();
  floorPOA->deactivate_object(floorID);
  std::printf("figure: intake_receive_only %.0f pings/s\n", floorRate);
  std::printf("figure: intake_engine %.0f pings/s\n", engineRate);
  std::printf("ratio: intake_vs_receive %.3f\n", floorRate > 0 ? engineRate / floorRate : 0.0);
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
  for (int run = 0; run < kReplicationRunsEnv; ++run) {
    // The engine: a new instance number copies all six types.
    const auto start = Clock::now();
    world.PingAndWait(remote.HostID(), remote.Lookup(), 100 + run);
    engineTimes.push_back(seconds(Clock::now() - start));
    world.Discovery()->RebuildDatabase();  // withdraws the copies again
    bareTimes.push_back(bareCopy(false));
    stampedTimes.push_back(bareCopy(true));
  }
  auto median = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double engine = median(engineTimes);
  const double bare = median(bareTimes);
  const double stamped = median(stampedTimes);
  std::printf("figure: replicate_engine %.1f ms\n", engine * 1000);
  std::printf("figure: replicate_bare %.1f ms\n", bare * 1000);
  std::printf("figure: replicate_bare_stamped %.1f ms\n", stamped * 1000);
  std::printf("ratio: replicate_vs_bare %.3f\n", bare > 0 ? engine / bare : 0.0);
  std::printf("ratio: replicate_vs_bare_stamped %.3f\n", stamped > 0 ? engine / stamped : 0.0);
}

}  // namespace

int main() {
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
