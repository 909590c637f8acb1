// The discovery engine driven through real CORBA calls: an in-process ORB with
// the local trader and the servant, and remote hosts in other processes.
#include <gtest/gtest.h>
#include <signal.h>

#include <ace/Guard_T.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <thread>

#include <Miop/MiopCore.h>
#include <Miop/MiopTalix.h>
#include <Miop/RelayMark.h>
#include <Miop/UpcallContext.h>
#include <omniORB4/CORBA.h>
#include "EngineWorld.h"
#include "LoggingTestSupport.h"
#include "engine/DiscoveryEngine.h"
#include "engine/EngineLog.h"
#include "engine/EngineQuery.h"
#include "engine/EngineState.h"
#include "engine/LeavingNotice.h"
#include "engine/LinkedHostTable.h"
#include "logging/LoggerUtils.h"
#include "platform/CKoRegistry.h"
#include "platform/KoPrefKeys.h"
#include "trading/ServiceTypes.h"
#include "trading/TradingServiceUtils.h"

using namespace EngineTest;
using DiscoveryEngine::kNumServiceTypes;
using DiscoveryEngine::LeavingNoticeTag;
using DiscoveryEngine::sServiceTypes;
using DiscoveryEngine::sThreadManager;
using Miop::kLeavingNoticeCommand;

namespace {

constexpr std::int64_t kT0 = 1'700'000'000;

// Polls cond until it holds or a generous bound passes (a hang guard, not a
// timing assertion).
template <class Cond>
bool eventually(Cond cond) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string upd(int attempt, const std::string& id, long long instance) {
  return "[16] UPDATING ENTRY, attempt " + std::to_string(attempt) + "  for " + id +
         ", id:" + std::to_string(instance) + "...";
}

class EngineTest : public ::testing::Test {
 protected:
  // What the engine's queues take before a ping upcall waits: the ten workers,
  // the pool's queue, the command in the dispatcher's hand and its queue.
  static constexpr int kQueueCapacity = 10 + 2048 + 1 + 2048;

  void SetUp() override {
    SetNow(kT0);
    world = std::make_unique<CEngineWorld>();
    world->Discovery()->GenericSimpleMethod(1, 0, "");  // engine records on
    local = world->Servant().LocalHostID();
  }
  void TearDown() override { world.reset(); }

  // Total queries that the remote host has seen, over all six types.
  static int totalQueries(CRemoteHost& host) {
    int n = 0;
    for (int i = 0; i < kNumServiceTypes; ++i) n += host.QueryCount(i);
    return n;
  }

  // host publishes count offers of the type index labelled with its Host_ID,
  // and its first ping (instance 1) copies them into the local trader.
  ::testing::AssertionResult replicated(CRemoteHost& host, int index, unsigned count) {
    const std::string reply =
        host.Command("export " + std::to_string(index) + " " + std::to_string(count) + " hostid");
    if (reply != "OK") return ::testing::AssertionFailure() << "export: " << reply;
    if (!world->PingAndWait(host.HostID(), host.Lookup(), 1))
      return ::testing::AssertionFailure() << "the ping was not processed";
    const std::size_t copies = world->CountLocal(index, host.HostID());
    if (copies != count) return ::testing::AssertionFailure() << copies << " copies";
    return ::testing::AssertionSuccess();
  }

  // A pair of replicated hosts: first with one offer of type 0, second with
  // two of type 4.
  ::testing::AssertionResult replicatedPair(CRemoteHost& first, CRemoteHost& second) {
    const auto one = replicated(first, 0, 1);
    return one ? replicated(second, 4, 2) : one;
  }
  // Both hosts of a replicatedPair ping again and are copied in full again.
  void pairCopiedAgain(CRemoteHost& first, CRemoteHost& second) {
    ASSERT_TRUE(world->PingAndWait(first.HostID(), first.Lookup(), 1));
    ASSERT_TRUE(world->PingAndWait(second.HostID(), second.Lookup(), 1));
    EXPECT_EQ(world->CountLocal(0, first.HostID()), 1u);
    EXPECT_EQ(world->CountLocal(4, second.HostID()), 2u);
  }

  // A thread that sends count pings of id (nil lookup) through the servant's
  // reference and counts in returned the calls that have come back.
  std::thread pingFlood(const std::string& id, int count, std::atomic<int>& returned) {
    return std::thread([this, id, count, &returned] {
      Talix::Discovery_var discovery = Talix::Discovery::_duplicate(world->Discovery());
      for (int n = 0; n < count; ++n) {
        discovery->Ping(id.c_str(), CosTrading::Lookup::_nil(), 1);
        ++returned;
      }
    });
  }

  std::unique_ptr<CEngineWorld> world;
  std::string local;  // the local host's identifier
};

// Cases that need the local host's identifier in its hardware-address form
// (the local host's own ping and the reaping it runs).
class LocalHostEngineTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (!DiscoveryEngine::isNewStyleHostID(local)) GTEST_SKIP() << "no hardware address here";
  }
};

// ------------------------------------------------------- decision table

TEST_F(EngineTest, FirstPingReplicatesAtOnceAndSameInstanceMakesNoRemoteCall) {
  CRemoteHost remote(RemoteID(1));
  ASSERT_EQ(remote.Command("export 0 2 hostid"), "OK");
  ASSERT_EQ(remote.Command("export 3 1 hostid"), "OK");

  ASSERT_TRUE(world->PingAndWait(remote.HostID(), remote.Lookup(), 5));
  EXPECT_TRUE(world->Logged(upd(1, remote.HostID(), 5)));
  EXPECT_TRUE(world->Logged("[16] UPDATED ENTRIES for " + remote.HostID() + ", id:5"));
  EXPECT_TRUE(world->Logged("[16] ::::: FOUND 2 ENTRIES ON HOST:" + remote.HostID() +
                            ", SERVICE:Talix_Node_Browsers"));
  EXPECT_EQ(world->CountLocal(0, remote.HostID()), 2u);
  EXPECT_EQ(world->CountLocal(3, remote.HostID()), 1u);
  tLinkInfo info;
  ASSERT_TRUE(world->Entry(remote.HostID(), info));
  EXPECT_TRUE(info.mUpdated);
  EXPECT_FALSE(info.mInUse);
  EXPECT_EQ(info.mInstance, 5);
  EXPECT_EQ(info.mUpdateAttempts, 0);
  EXPECT_EQ(totalQueries(remote), 6);

  // Same instance after a complete replication: no remote call, only the time.
  SetNow(kT0 + 7);
  ASSERT_TRUE(world->PingAndWait(remote.HostID(), remote.Lookup(), 5));
  EXPECT_EQ(totalQueries(remote), 6);
  ASSERT_TRUE(world->Entry(remote.HostID(), info));
  EXPECT_EQ(info.mLastPingTime, kT0 + 7);
  EXPECT_EQ(world->CountLocal(0, remote.HostID()), 2u);
}

TEST_F(EngineTest, ChangedInstanceCopiesAllSixTypesAgainWithdrawingOldCopiesFirst) {
  CRemoteHost remote(RemoteID(2));
  ASSERT_EQ(remote.Command("export 0 2 hostid"), "OK");
  ASSERT_EQ(remote.Command("export 5 1 hostid"), "OK");
  ASSERT_TRUE(world->PingAndWait(remote.HostID(), remote.Lookup(), 1));
  ASSERT_EQ(world->CountLocal(0, remote.HostID()), 2u);

  ASSERT_EQ(remote.Command("withdraw 0"), "OK");
  ASSERT_EQ(remote.Command("export 0 3 hostid"), "OK");
  world->ClearLogs();
  ASSERT_TRUE(world->PingAndWait(remote.HostID(), remote.Lookup(), 2));
  EXPECT_EQ(totalQueries(remote), 12);
  EXPECT_EQ(world->CountLocal(0, remote.HostID()), 3u);  // no duplicates of old copies
  EXPECT_EQ(world->CountLocal(5, remote.HostID()), 1u);
  tLinkInfo info;
  ASSERT_TRUE(world->Entry(remote.HostID(), info));
  EXPECT_EQ(info.mInstance, 2);

  // Type by type: the withdrawal of a type comes before its copies.
  const auto logs = world->Logs();
  for (int i = 0; i < kNumServiceTypes; ++i) {
    const std::string removal = "[16] removing entries for " + remote.HostID() +
                                ", constraint: Host_ID == '" + remote.HostID() +
                                "', serviceType:" + std::to_string(i);
    const std::string created =
        "[16] Created entry for " + remote.HostID() + ", service type: " + sServiceTypes[i];
    const auto r = std::find(logs.begin(), logs.end(), removal);
    ASSERT_NE(r, logs.end()) << removal;
    const auto c = std::find(logs.begin(), logs.end(), created);
    if (c != logs.end()) {
      EXPECT_LT(r - logs.begin(), c - logs.begin()) << created;
    }
  }
}

TEST_F(EngineTest, SlowTypeTimesOutWhileOtherFiveAreCopiedAndRetriesCountAttempts) {
  CRemoteHost remote(RemoteID(3));
  ASSERT_TRUE(remote.ExportEveryType(1));
  ASSERT_EQ(remote.Command("delay 2 4000"), "OK");  // answers after the 2500 ms timeout

  ASSERT_TRUE(world->PingAndWait(remote.HostID(), remote.Lookup(), 9));
  EXPECT_TRUE(world->Logged(upd(1, remote.HostID(), 9)));
  EXPECT_TRUE(world->Logged("[16] UPDATE FAILED for " + remote.HostID() + ", id:9"));
  for (int i = 0; i < kNumServiceTypes; ++i)
    EXPECT_EQ(world->CountLocal(i, remote.HostID()), i == 2 ? 0u : 1u) << sServiceTypes[i];
  tLinkInfo info;
  ASSERT_TRUE(world->Entry(remote.HostID(), info));
  EXPECT_FALSE(info.mUpdated);
  EXPECT_EQ(info.mUpdateAttempts, 1);
  EXPECT_FALSE(info.mUpdateStatii[2]);
  EXPECT_TRUE(info.mUpdateStatii[3]);

  // Second attempt, same instance: only the failed type is asked again.
  ASSERT_TRUE(world->PingAndWait(remote.HostID(), remote.Lookup(), 9));
  EXPECT_TRUE(world->Logged(upd(2, remote.HostID(), 9)));
  EXPECT_EQ(remote.QueryCount(2), 2);
  EXPECT_EQ(remote.QueryCount(0), 1);
  EXPECT_EQ(remote.QueryCount(5), 1);

  // Not yet replicated and a new instance: all six types again, and the old
  // instance number stays until a complete copy.
  ASSERT_TRUE(world->PingAndWait(remote.HostID(), remote.Lookup(), 10));
  EXPECT_TRUE(world->Logged(upd(3, remote.HostID(), 10)));
  EXPECT_EQ(remote.QueryCount(0), 2);
  EXPECT_EQ(remote.QueryCount(2), 3);
  ASSERT_TRUE(world->Entry(remote.HostID(), info));
  EXPECT_EQ(info.mInstance, 9);
  EXPECT_FALSE(info.mUpdated);

  ASSERT_EQ(remote.Command("delay 2 0"), "OK");
  ASSERT_TRUE(world->PingAndWait(remote.HostID(), remote.Lookup(), 10));
  EXPECT_TRUE(world->Logged(upd(4, remote.HostID(), 10)));
  EXPECT_TRUE(world->Logged("[16] UPDATED ENTRIES for " + remote.HostID() + ", id:10"));
  // Until a complete copy, every ping with the new number repeats all six.
  EXPECT_EQ(remote.QueryCount(0), 3);
  ASSERT_TRUE(world->Entry(remote.HostID(), info));
  EXPECT_TRUE(info.mUpdated);
  EXPECT_EQ(info.mInstance, 10);
  EXPECT_EQ(info.mUpdateAttempts, 0);
  for (int i = 0; i < kNumServiceTypes; ++i) EXPECT_EQ(world->CountLocal(i, remote.HostID()), 1u);
}

TEST_F(EngineTest, NilLookupFailsEveryTypeWithoutCall) {
  const std::string id = RemoteID(4);
  ASSERT_TRUE(world->PingAndWait(id, CosTrading::Lookup::_nil(), 3));
  tLinkInfo info;
  ASSERT_TRUE(world->Entry(id, info));
  EXPECT_FALSE(info.mUpdated);
  EXPECT_EQ(info.mUpdateAttempts, 1);
  EXPECT_TRUE(world->Logged("[16] UPDATE FAILED for " + id + ", id:3"));
  EXPECT_FALSE(world->Logged("[16] ::::: QUERY HOST:" + id + ", SERVICE:Talix_Node_Browsers"));
}

TEST_F(EngineTest, InvalidAndOldStyleIdentifiersAreIgnored) {
  for (const char* id : {"", "workstation-1", "00:1b:63:aa:bb:cc", "a-b-c-d-e-f-g-hijk"}) {
    ASSERT_TRUE(world->PingAndWait(id, CosTrading::Lookup::_nil(), 1));
    tLinkInfo info;
    EXPECT_FALSE(world->Entry(id, info)) << id;
  }
  EXPECT_TRUE(world->Logs().size() == 1u);  // only the "logging ENABLED" record
}

TEST_F(LocalHostEngineTest, OwnPingMakesEntryWithoutReplication) {
  ASSERT_TRUE(world->OwnPing(1));
  tLinkInfo info;
  ASSERT_TRUE(world->Entry(local, info));
  EXPECT_FALSE(info.mUpdated);
  EXPECT_FALSE(world->Logged(upd(1, local, 1)));
}

// ------------------------------------------------------- replication details

TEST_F(EngineTest, CopyCarriesEveryPropertyAsReceivedExceptOfferID) {
  CRemoteHost remote(RemoteID(5));
  ASSERT_EQ(remote.Command("export 1 1 hostid"), "OK");
  // A local offer first, so that the copy's id differs from the original's.
  world->ExportLocal(1, remote.Probe(), RemoteID(98));
  ASSERT_TRUE(world->PingAndWait(remote.HostID(), remote.Lookup(), 1));

  CTradingServiceUtils remoteUtils(remote.Lookup(), CosTrading::Register::_nil());
  CosTrading::OfferSeq_var original;
  ASSERT_EQ(remoteUtils.FindEntries(sServiceTypes[1], original, "TRUE"), 0);
  ASSERT_EQ(original->length(), 1u);
  CosTrading::OfferSeq_var copy = world->LocalOffers(1, "Host_ID", remote.HostID());
  ASSERT_EQ(copy->length(), 1u);

  auto value = [](const CosTrading::PropertySeq& props, const char* name) -> std::string {
    for (CORBA::ULong i = 0; i < props.length(); ++i)
      if (std::strcmp(props[i].name.in(), name) == 0) {
        const char* s = nullptr;
        return (props[i].value >>= s) ? s : "<not a string>";
      }
    return "<absent>";
  };
  const auto& in = original[0].properties;
  const auto& out = copy[0].properties;
  EXPECT_EQ(in.length(), out.length());
  for (CORBA::ULong i = 0; i < in.length(); ++i) {
    const char* name = in[i].name.in();
    if (std::strcmp(name, "Offer_ID") == 0) continue;
    EXPECT_EQ(value(out, name), value(in, name)) << name;
  }
  // Offer_ID is the copy's own id in the local trader.
  CosTrading::OfferIdSeq_var ids;
  CosTrading::OfferIdIterator_var idIterator;
  CosTrading::Admin_var admin = world->LocalLookup()->admin_if();
  admin->list_offers(100, ids.out(), idIterator.out());
  bool found = false;
  for (CORBA::ULong i = 0; i < ids->length(); ++i) {
    CosTrading::Register::OfferInfo_var described = world->LocalRegister()->describe(ids[i]);
    if (value(described->properties, "Host_ID") == remote.HostID()) {
      EXPECT_EQ(value(described->properties, "Offer_ID"), std::string(ids[i].in()));
      EXPECT_NE(value(described->properties, "Offer_ID"), value(in, "Offer_ID"));
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(EngineTest, HostPropertyUsedWhenHostIDAbsent) {
  CRemoteHost remote(RemoteID(6));
  ASSERT_EQ(remote.Command("export 1 1 hostid"), "OK");
  ASSERT_EQ(remote.Command("striphostid 1"), "OK");  // a host whose offers lack Host_ID
  ASSERT_TRUE(world->PingAndWait(remote.HostID(), remote.Lookup(), 1));
  EXPECT_TRUE(world->Logged("[16] Using host name property instead of ID for " + remote.HostID() +
                            ", service type: Talix_PX512_Surfaces"));
  CosTrading::OfferSeq_var copies = world->LocalOffers(1, "Host", remote.HostID());
  EXPECT_EQ(copies->length(), 1u);

  // Copies made through Host are withdrawn through Host.
  world->Discovery()->RebuildDatabase();
  ASSERT_TRUE(eventually([] { return DiscoveryEngine::SnapshotLinkedHosts().empty(); }));
  copies = world->LocalOffers(1, "Host", remote.HostID());
  EXPECT_EQ(copies->length(), 0u);
}

TEST_F(EngineTest, CopiesOnlyWhatThePingingHostPublished) {
  CRemoteHost remote(RemoteID(15));
  ASSERT_EQ(remote.Command("export 0 1 hostid"), "OK");
  // Offers labelled with a third host, with the local host, and (Host only)
  // with a third host again; the trader answers with all of them.
  ASSERT_EQ(remote.Command("plant 0 " + RemoteID(16) + " hostid"), "OK");
  ASSERT_EQ(remote.Command("plant 0 " + local + " hostid"), "OK");
  ASSERT_EQ(remote.Command("plant 0 " + RemoteID(17) + " host"), "OK");
  ASSERT_EQ(remote.Command("lie 0"), "OK");
  ASSERT_EQ(remote.Command("export 3 1 host"), "OK");
  ASSERT_EQ(remote.Command("plant 3 " + RemoteID(16) + " host"), "OK");
  ASSERT_EQ(remote.Command("lie 3"), "OK");

  ASSERT_TRUE(world->PingAndWait(remote.HostID(), remote.Lookup(), 1));
  EXPECT_EQ(world->CountLocal(0, remote.HostID()), 1u);
  EXPECT_EQ(world->CountLocal(0, RemoteID(16)), 0u);
  EXPECT_EQ(world->CountLocal(0, local), 0u);
  CosTrading::OfferSeq_var byHost = world->LocalOffers(0, "Host", RemoteID(17));
  EXPECT_EQ(byHost->length(), 0u);
  byHost = world->LocalOffers(3, "Host", remote.HostID());
  EXPECT_EQ(byHost->length(), 1u);
  byHost = world->LocalOffers(3, "Host", RemoteID(16));
  EXPECT_EQ(byHost->length(), 0u);
  EXPECT_EQ(world->CountLogged("[16] IGNORED 4 offers not published by " + remote.HostID()), 1u);
}

// A host with more offers of a type than its trader returns for one query is
// copied page by page: whole up to the copy bound, an older service's trader
// (search limit 256) as far as it lets the pages reach, and a trader that
// answers every page with the first one without a single duplicate.
TEST_F(EngineTest, HostWithMoreOffersOfATypeThanOneAnswerIsCopiedPageByPage) {
  const struct {
    const char* maxSearchCard;  // "": this system's trader
    unsigned offers;
    bool ignoresConstraint;
    unsigned copies;
    bool partialLogged;
  } cases[] = {
      {"", 300, false, 300, false},
      {"", 1100, false, 1024, true},
      {"256", 300, false, 256, true},
      {"", 300, true, 128, true},
  };
  int n = 60;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("search limit '") + c.maxSearchCard + "', " +
                 std::to_string(c.offers) + " offers");
    CRemoteHost remote(RemoteID(n++), c.maxSearchCard);
    ASSERT_EQ(remote.Command("export 2 " + std::to_string(c.offers) + " hostid"), "OK");
    ASSERT_EQ(remote.Command("export 4 3 hostid"), "OK");
    if (c.ignoresConstraint) {
      ASSERT_EQ(remote.Command("lie 2"), "OK");
    }
    world->ClearLogs();
    ASSERT_TRUE(world->PingAndWait(remote.HostID(), remote.Lookup(), 1));
    EXPECT_EQ(world->CountAllLocal(2, remote.HostID()), c.copies);
    EXPECT_EQ(world->CountAllLocal(4, remote.HostID()), 3u);
    const std::string partial =
        "[16] PARTIAL COPY of " + remote.HostID() + ", service type: Talix_Varos (";
    const auto logs = world->Logs();
    EXPECT_EQ(std::any_of(logs.begin(), logs.end(),
                          [&](const std::string& line) { return line.rfind(partial, 0) == 0; }),
              c.partialLogged);
    tLinkInfo info;
    ASSERT_TRUE(world->Entry(remote.HostID(), info));
    EXPECT_TRUE(info.mUpdated);
    EXPECT_EQ(remote.QueryCount(4), 1);  // one query where one answer holds all

    // A new instance replaces the copies, it does not add to them.
    ASSERT_TRUE(world->PingAndWait(remote.HostID(), remote.Lookup(), 2));
    EXPECT_EQ(world->CountAllLocal(2, remote.HostID()), c.copies);
  }
}

TEST_F(EngineTest, UnknownTypeCountsAsReplicatedAndKeepsEarlierCopies) {
  CRemoteHost remote(RemoteID(7));
  ASSERT_TRUE(replicated(remote, 4, 1));

  ASSERT_EQ(remote.Command("removetype 4"), "OK");
  ASSERT_TRUE(world->PingAndWait(remote.HostID(), remote.Lookup(), 2));
  EXPECT_TRUE(world->Logged("[16] UnknownServiceType exception while querying " + remote.HostID() +
                            "  type: Firmware_Updates"));
  tLinkInfo info;
  ASSERT_TRUE(world->Entry(remote.HostID(), info));
  EXPECT_TRUE(info.mUpdated);
  EXPECT_EQ(info.mInstance, 2);
  EXPECT_EQ(world->CountLocal(4, remote.HostID()), 1u);
}

// ------------------------------------------------------- reaping

TEST_F(LocalHostEngineTest, HostSilentFor30SecondsSurvivesAnd31IsRemoved) {
  CRemoteHost remote(RemoteID(8));
  ASSERT_TRUE(replicated(remote, 2, 2));

  SetNow(kT0 + 30);
  ASSERT_TRUE(world->OwnPing());
  tLinkInfo info;
  EXPECT_TRUE(world->Entry(remote.HostID(), info));
  EXPECT_EQ(world->CountLocal(2, remote.HostID()), 2u);

  SetNow(kT0 + 31);
  ASSERT_TRUE(world->OwnPing());
  EXPECT_FALSE(world->Entry(remote.HostID(), info));
  EXPECT_EQ(world->CountLocal(2, remote.HostID()), 0u);
  EXPECT_TRUE(world->Logged("[16] REMOVING ENTRIES for timed-out id " + remote.HostID()));
  // Entries of the local host are never timed out, whatever their age: one
  // under the local host's name (its own pings refresh the identifier's).
  tLinkInfo byName;
  byName.mHostID = world->Servant().LocalHostName();
  byName.mLastPingTime = kT0;
  world->PutEntry(byName);
  SetNow(kT0 + 62);
  ASSERT_TRUE(world->OwnPing());
  EXPECT_TRUE(world->Entry(byName.mHostID, info));
  SetNow(kT0 + 1000);
  ASSERT_TRUE(world->PingAndWait(remote.HostID(), CosTrading::Lookup::_nil(), 1));
  SetNow(kT0 + 2000);
  ASSERT_TRUE(world->OwnPing());
  EXPECT_TRUE(world->Entry(local, info));
}

TEST_F(LocalHostEngineTest, ClaimedEntrySurvivesAndIsJudgedAfterRelease) {
  const std::string id = RemoteID(9);
  ASSERT_TRUE(world->PingAndWait(id, CosTrading::Lookup::_nil(), 1));
  tLinkInfo held;
  ASSERT_EQ(DiscoveryEngine::GetEntryAndMarkAsInUse(id, held), DiscoveryEngine::kClaimed);

  SetNow(kT0 + 100);
  ASSERT_TRUE(world->OwnPing());
  ASSERT_TRUE(world->OwnPing());
  tLinkInfo info;
  EXPECT_TRUE(world->Entry(id, info));

  DiscoveryEngine::ReleaseEntry(id, held);
  ASSERT_TRUE(world->OwnPing());
  EXPECT_FALSE(world->Entry(id, info));
}

TEST_F(LocalHostEngineTest, LocalOfferWhoseObjectIsGoneIsWithdrawnAndInstanceTextChanges) {
  CRemoteHost app(RemoteID(10));  // the publishing application
  world->ExportLocal(3, app.Probe(), local);
  ASSERT_TRUE(world->OwnPing());
  EXPECT_EQ(world->CountLocal(3, local), 1u);
  const std::string before = CKoRegistry().FindStringEntry(KoPrefKeys::kDiscoveryInstance);

  ASSERT_EQ(app.Command("deactivate"), "OK");
  ASSERT_TRUE(world->OwnPing());
  EXPECT_EQ(world->CountLocal(3, local), 0u);
  EXPECT_NE(CKoRegistry().FindStringEntry(KoPrefKeys::kDiscoveryInstance), before);
  bool logged = false;
  for (const auto& line : world->Logs())
    logged = logged || line.rfind("[16] REMOVING DEAD INTERFACE from " + local +
                                      ", type: Talix_Workstations, OfferID: ",
                                  0) == 0;
  EXPECT_TRUE(logged);
}

TEST_F(LocalHostEngineTest, TransientCountIsPerOfferAndTimeoutNeitherResetsNorCounts) {
  CRemoteHost dead(RemoteID(11));
  CRemoteHost stalled(RemoteID(12));
  const std::string deadID = world->ExportLocal(0, dead.Probe(), local);  // TRANSIENT
  world->ExportLocal(0, stalled.Probe(), local);                          // TIMEOUT
  // Offers of other hosts are never tested, even when unreachable.
  world->ExportLocal(1, dead.Probe(), RemoteID(99));
  dead.Kill();
  stalled.Signal(SIGSTOP);

  for (int cycle = 1; cycle <= 3; ++cycle) {
    ASSERT_TRUE(world->OwnPing());
    tLinkInfo info;
    ASSERT_TRUE(world->Entry(local, info));
    EXPECT_EQ(info.mTransientFailures[0], (std::map<std::string, std::int32_t>{{deadID, cycle}}));
    EXPECT_EQ(world->CountLocal(0, local), 2u);
  }
  ASSERT_TRUE(world->OwnPing());  // the fourth TRANSIENT: withdrawn, its count forgotten
  tLinkInfo info;
  ASSERT_TRUE(world->Entry(local, info));
  EXPECT_TRUE(info.mTransientFailures[0].empty());
  EXPECT_EQ(world->CountLocal(0, local), 1u);  // the slow one stays
  EXPECT_EQ(world->CountLocal(1, RemoteID(99)), 1u);
  stalled.Signal(SIGCONT);
}

// A dead offer among ten live ones of its type, one behind 130 copies of
// another host's offers, and one behind 130 live local offers of its type
// (both more than the 128 a query returns): each is withdrawn at the fourth
// test after its death; the live ones and the copies stay.
TEST_F(LocalHostEngineTest, DeadOfferIsWithdrawnBesideLiveOnesAndBehindManyOthers) {
  CRemoteHost dead(RemoteID(13));
  CRemoteHost alive(RemoteID(14));
  for (int i = 0; i < 5; ++i) world->ExportLocal(5, alive.Probe(), local);
  world->ExportLocal(5, dead.Probe(), local);
  for (int i = 0; i < 5; ++i) world->ExportLocal(5, alive.Probe(), local);
  for (int i = 0; i < 130; ++i) world->ExportLocal(2, alive.Probe(), RemoteID(98));
  world->ExportLocal(2, dead.Probe(), local);
  for (int i = 0; i < 130; ++i) world->ExportLocal(0, alive.Probe(), local);
  world->ExportLocal(0, dead.Probe(), local);
  dead.Kill();

  for (int cycle = 1; cycle <= 3; ++cycle) {
    ASSERT_TRUE(world->OwnPing());
    EXPECT_EQ(world->CountLocal(5, local), 11u);
    EXPECT_EQ(world->CountLocal(2, local), 1u);
    EXPECT_EQ(world->CountAllLocal(0, local), 131u);
  }
  ASSERT_TRUE(world->OwnPing());
  EXPECT_EQ(world->CountLocal(5, local), 10u);
  EXPECT_EQ(world->CountLocal(2, local), 0u);
  EXPECT_EQ(world->CountAllLocal(2, RemoteID(98)), 130u);
  EXPECT_EQ(world->CountAllLocal(0, local), 130u);
  tLinkInfo info;
  ASSERT_TRUE(world->Entry(local, info));
  for (int index : {0, 2, 5}) EXPECT_TRUE(info.mTransientFailures[index].empty()) << index;
}

// A stop during the local check waits for the one test under way, not for
// every offer of a hung application (each test lasts up to the 2.5 s call
// timeout: eight of them would hold the stop for 20 s).
TEST_F(LocalHostEngineTest, StopDuringTheLocalCheckWaitsForOneStalledOfferOnly) {
  CRemoteHost stalled(RemoteID(15));
  for (int i = 0; i < 8; ++i) world->ExportLocal(0, stalled.Probe(), local);
  stalled.Signal(SIGSTOP);
  world->Discovery()->Ping(local.c_str(), world->LocalLookup(), 1);
  // Let the check reach its first test (the dispatcher takes the ping at once).
  std::this_thread::sleep_for(std::chrono::seconds(1));
  sThreadManager.StopIntake();
  EXPECT_TRUE(sThreadManager.WaitForStop(10000));
  stalled.Signal(SIGCONT);
  ASSERT_TRUE(sThreadManager.WaitForStop(60000));
  ASSERT_EQ(sThreadManager.Start(), 0);
  EXPECT_EQ(world->CountLocal(0, local), 8u);  // a stop withdraws nothing
}

// The counts name offers of one trader: a new generation's trader numbers its
// offers afresh, so an offer there that reuses an identifier of the old trader
// starts with no failures and still gets its four tests.
TEST_F(LocalHostEngineTest, NewGenerationStartsTheTransientCountsAgain) {
  CRemoteHost dead(RemoteID(19));
  const std::string oldID = world->ExportLocal(2, dead.Probe(), local);
  dead.Kill();
  for (int cycle = 0; cycle < 3; ++cycle) ASSERT_TRUE(world->OwnPing());
  ASSERT_EQ(world->CountLocal(2, local), 1u);

  world->NewGeneration();
  ASSERT_EQ(world->ExportLocal(2, dead.Probe(), local), oldID);
  for (int cycle = 1; cycle <= 3; ++cycle) {
    ASSERT_TRUE(world->OwnPing());
    EXPECT_EQ(world->CountLocal(2, local), 1u) << "test " << cycle;
  }
  ASSERT_TRUE(world->OwnPing());
  EXPECT_EQ(world->CountLocal(2, local), 0u);
}

// What a trader hands out beyond the answer's sequence comes through the
// iterator: it is read in full, or up to the bound, and the iterator is left
// to its owner.
TEST_F(EngineTest, RemainingOffersAreReadFromTheIteratorUpToTheBound) {
  const char* const options[] = {
      "trader", "-TSthreadsafe",     "-TSconformance", "standalone",         "-TSmax_return_card",
      "5000",   "-TSmax_match_card", "5000",           "-TSmax_search_card", "5000"};
  auto trader = Trader::CTraderFactory::create_trader(
      CEngineWorld::ORB(), world->RootPOA(), static_cast<int>(std::size(options)), options);
  CosTrading::Lookup_var lookup =
      CosTrading::Lookup::_duplicate(trader->trading_components().lookup_if());
  CosTrading::Register_var reg =
      CosTrading::Register::_duplicate(trader->trading_components().register_if());
  KoCORBAUtils::RegisterServiceTypes(lookup, reg);
  const std::string id = RemoteID(36);
  CTradingServiceUtils utils(lookup, reg);
  for (int i = 0; i < 7; ++i) {
    CosTrading::PropertySeq props;
    props.length(1);
    props[0].name = CORBA::string_dup("Host_ID");
    props[0].value <<= id.c_str();
    ASSERT_EQ(utils.CreateEntry(sServiceTypes[0], lookup.in(), props, false), 0);
  }

  const struct { CORBA::ULong bound, expected; } cases[] = {{100, 7}, {7, 7}, {4, 4}, {2, 2}};
  for (const auto& c : cases) {
    CosTrading::PolicySeq policies;
    CosTrading::Lookup::SpecifiedProps desired;
    desired._d(CosTrading::Lookup::all);
    CosTrading::OfferSeq_var offers;
    CosTrading::OfferIterator_var iterator;
    CosTrading::PolicyNameSeq_var limits;
    lookup->query(sServiceTypes[0], "TRUE", "", policies, desired, 2, offers.out(), iterator.out(),
                  limits.out());
    ASSERT_EQ(offers->length(), 2u);
    ASSERT_FALSE(CORBA::is_nil(iterator.in()));
    DiscoveryEngine::ReadRemainingOffers(iterator.in(), offers.inout(), c.bound);
    EXPECT_EQ(offers->length(), c.expected) << "bound " << c.bound;
    for (CORBA::ULong i = 0; i < offers->length(); ++i)
      EXPECT_STREQ(DiscoveryEngine::StringProperty(offers[i].properties, "Host_ID"), id.c_str());
    EXPECT_NO_THROW(iterator->destroy());
  }
}

// A host that times out and pings again while its copies are being withdrawn:
// the ping must not copy the host beside the withdrawal (its fresh copies would
// go while its entry says replicated).
TEST_F(LocalHostEngineTest, HostReturningDuringItsRemovalIsCopiedAgainAfterIt) {
  CRemoteHost remote(RemoteID(18));
  ASSERT_TRUE(replicated(remote, 0, 1));

  // The host's ping, handled at the moment the reaper has decided to remove it.
  CRB_Discovery& servant = world->Servant();
  const std::string id = remote.HostID();
  CosTrading::Lookup_var lookup = CosTrading::Lookup::_duplicate(remote.Lookup());
  std::atomic<bool> fired{false};
  world->SetLogHook([&, id](const std::string& text) {
    if (text != "[16] REMOVING ENTRIES for timed-out id " + id) return;
    DiscoveryEngine::gNetworkLoggingEnabled = false;  // no records from inside the hook
    servant.DoPingProcessing(id.c_str(), lookup.in(), 2);
    fired = true;
  });
  SetNow(kT0 + 31);
  ASSERT_TRUE(world->OwnPing());
  world->SetLogHook(nullptr);
  ASSERT_TRUE(fired) << "the host's ping never came during its removal";

  // Whatever the table says now, the host's next ping leaves its copy in place.
  ASSERT_TRUE(world->PingAndWait(id, remote.Lookup(), 2));
  EXPECT_EQ(world->CountLocal(0, id), 1u);
  tLinkInfo info;
  ASSERT_TRUE(world->Entry(id, info));
  EXPECT_TRUE(info.mUpdated);
}

// ------------------------------------------------------- intake

TEST_F(EngineTest, ElevenHostsAtOnceTenRunTogetherAndAllAreReplicated) {
  CRemoteHost remote(RemoteID(20));  // one trader answering for eleven hosts
  ASSERT_EQ(remote.Command("delay 0 2000"), "OK");
  const std::uint64_t before = sThreadManager.CompletedCommands();
  for (int n = 0; n < 11; ++n)
    world->Discovery()->Ping(RemoteID(100 + n).c_str(), remote.Lookup(), 1);
  ASSERT_TRUE(world->WaitForCommands(before + 11));
  EXPECT_EQ(remote.Command("maxinflight"), "MAX 10");
  EXPECT_EQ(remote.QueryCount(0), 11);
  for (int n = 0; n < 11; ++n) {
    tLinkInfo info;
    ASSERT_TRUE(world->Entry(RemoteID(100 + n), info));
    EXPECT_TRUE(info.mUpdated);
  }
}

TEST_F(EngineTest, TwoPingsOfNewHostTogetherMakeOneEntryAndOneReplication) {
  CRemoteHost remote(RemoteID(21));
  ASSERT_EQ(remote.Command("export 0 1 hostid"), "OK");
  ASSERT_EQ(remote.Command("delay 0 1500"), "OK");
  const std::uint64_t before = sThreadManager.CompletedCommands();
  world->Discovery()->Ping(remote.HostID().c_str(), remote.Lookup(), 1);
  ASSERT_TRUE(eventually([&] { return remote.Command("inflight") == "INFLIGHT 1"; }));
  world->Discovery()->Ping(remote.HostID().c_str(), remote.Lookup(), 1);
  ASSERT_TRUE(world->WaitForCommands(before + 2));
  EXPECT_EQ(remote.QueryCount(0), 1);
  EXPECT_EQ(world->CountLogged(upd(1, remote.HostID(), 1)), 1u);
  EXPECT_EQ(world->CountLocal(0, remote.HostID()), 1u);
  EXPECT_EQ(DiscoveryEngine::SnapshotLinkedHosts().size(), 1u);
}

// The relayed mark a relay adds, naming relay, as its service context.
std::vector<Miop::tServiceContext> relayedMark(const std::string& relay) {
  cdrEncapsulationStream mark;
  Miop::kRelayedMarkVersion >>= mark;
  mark.marshalRawString(relay.c_str());
  const auto* data = static_cast<const std::uint8_t*>(mark.bufPtr());
  Miop::tServiceContext context;
  context.id = Miop::kRelayedMarkContextId;
  context.data.assign(data, data + mark.bufSize());
  return {context};
}

// Calls made inside the scope reach the servant as from a group datagram of
// address, carried by relay when one is named (the servant's reference is
// colocated: its upcalls run here).
struct tFromGroup {
  explicit tFromGroup(const std::string& address, const std::string& relay = "")
      : contexts(relay.empty() ? std::vector<Miop::tServiceContext>() : relayedMark(relay)),
        context(Miop::MakeUpcallContext(address, 4242, &contexts)),
        scope(context) {}
  std::vector<Miop::tServiceContext> contexts;
  Miop::tUpcallContext context;
  Miop::CUpcallScope scope;
};

// Every field a ping may change, the claim token aside (a worker claims, the
// intake does not).
void expectSameRecord(const tLinkInfo& a, const tLinkInfo& b) {
  EXPECT_EQ(a.mHostID, b.mHostID);
  EXPECT_EQ(a.mLastPingTime, b.mLastPingTime);
  EXPECT_EQ(a.mInstance, b.mInstance);
  EXPECT_EQ(a.mUpdateAttempts, b.mUpdateAttempts);
  for (int i = 0; i < kNumServiceTypes; ++i) {
    EXPECT_EQ(a.mTransientFailures[i], b.mTransientFailures[i]) << i;
    EXPECT_EQ(a.mUpdateStatii[i], b.mUpdateStatii[i]) << i;
  }
  EXPECT_EQ(a.mInUse, b.mInUse);
  EXPECT_EQ(a.mUpdated, b.mUpdated);
  EXPECT_EQ(a.mUsesHostID, b.mUsesHostID);
  EXPECT_EQ(a.mUsesHostName, b.mUsesHostName);
  EXPECT_EQ(a.mStale, b.mStale);
  EXPECT_EQ(a.mPingSource, b.mPingSource);
  EXPECT_EQ(a.mRelay, b.mRelay);
  EXPECT_EQ(a.mTrader, b.mTrader);
}

// A ping of a host already copied at its instance is handled at intake, on
// the listener thread, setting exactly what a worker sets for it, with no
// remote call; a held entry, another instance, a host not yet copied, a table
// lock held elsewhere or the local host's own ping take the queue.
TEST_F(EngineTest, PingOfAHostCopiedAtItsInstanceIsHandledAtIntakeAsAWorkerWould) {
  CRemoteHost remote(RemoteID(70));
  ASSERT_TRUE(replicated(remote, 0, 1));
  const std::string id = remote.HostID();
  tLinkInfo start;
  ASSERT_TRUE(world->Entry(id, start));
  start.mUsesHostID = false;  // so that setting it shows
  start.mUsesHostName = true;
  const int queriesBefore = totalQueries(remote);

  // The same ping from the same record, carried by a relay: through the
  // servant, then as a worker runs it.
  world->PutEntry(start);
  SetNow(kT0 + 7);
  const std::uint64_t atIntake = sThreadManager.HandledAtIntake();
  {
    tFromGroup group("10.77.1.254", "10.77.1.10:4244");
    ASSERT_TRUE(world->PingAndWait(id, remote.Lookup(), 1));
  }
  EXPECT_EQ(sThreadManager.HandledAtIntake(), atIntake + 1);
  tLinkInfo fast;
  ASSERT_TRUE(world->Entry(id, fast));
  world->PutEntry(start);
  world->Servant().DoPingProcessing(id.c_str(), remote.Lookup(), 1,
                                    {"10.77.1.254", "10.77.1.10:4244"});
  tLinkInfo worker;
  ASSERT_TRUE(world->Entry(id, worker));
  expectSameRecord(fast, worker);
  EXPECT_EQ(fast.mLastPingTime, kT0 + 7);
  EXPECT_TRUE(fast.mUsesHostID);
  EXPECT_EQ(fast.mPingSource, "10.77.1.254");
  EXPECT_EQ(fast.mRelay, "10.77.1.10:4244");
  EXPECT_NE(fast.mTrader.find(':'), std::string::npos) << fast.mTrader;
  EXPECT_EQ(totalQueries(remote), queriesBefore);

  // The cases for the queue: each ping is run by a worker, none at intake.
  std::atomic<bool> lockHeld{false}, releaseLock{false};
  std::thread holder;
  const struct {
    const char* name;
    std::function<void()> before, after;
    CORBA::LongLong instance;
  } cases[] = {
      {"held entry",
       [&] {
         tLinkInfo held;
         ASSERT_EQ(DiscoveryEngine::GetEntryAndMarkAsInUse(id, held), DiscoveryEngine::kClaimed);
       },
       [&] {
         tLinkInfo held;
         ASSERT_TRUE(world->Entry(id, held));
         DiscoveryEngine::ReleaseEntry(id, held);
       },
       1},
      {"another instance", [] {}, [] {}, 2},
      {"not copied yet",
       [&] {
         tLinkInfo notCopied = start;
         notCopied.mUpdated = false;
         world->PutEntry(notCopied);
       },
       [] {}, 1},
      {"table lock held by another thread",
       [&] {
         holder = std::thread([&] {
           ACE_Guard<ACE_Recursive_Thread_Mutex> hold(DiscoveryEngine::sLock);
           lockHeld = true;
           while (!releaseLock) std::this_thread::sleep_for(std::chrono::milliseconds(1));
         });
         ASSERT_TRUE(eventually([&] { return lockHeld.load(); }));
       },
       [&] {
         releaseLock = true;
         holder.join();
       },
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world->PutEntry(start);
    tLinkInfo copied = start;
    copied.mUsesHostID = true;
    world->PutEntry(copied);
    c.before();
    const std::uint64_t intake = sThreadManager.HandledAtIntake();
    const std::uint64_t done = sThreadManager.CompletedCommands();
    // Returns at once in every case: the listener never waits.
    world->Discovery()->Ping(id.c_str(), remote.Lookup(), c.instance);
    c.after();
    ASSERT_TRUE(world->WaitForCommands(done + 1));
    EXPECT_EQ(sThreadManager.HandledAtIntake(), intake);
  }
  EXPECT_GT(totalQueries(remote), queriesBefore);  // another instance: copied again

  if (DiscoveryEngine::isNewStyleHostID(local)) {
    tLinkInfo own;
    own.mHostID = local;
    own.mUpdated = true;
    own.mInstance = 1;
    world->PutEntry(own);
    const std::uint64_t intake = sThreadManager.HandledAtIntake();
    ASSERT_TRUE(world->OwnPing(1));
    EXPECT_EQ(sThreadManager.HandledAtIntake(), intake);
  }
}

TEST_F(EngineTest, ShutdownWithBusyWorkersFinishesRunningAndDropsQueued) {
  CRemoteHost remote(RemoteID(22));
  ASSERT_EQ(remote.Command("delay 0 1500"), "OK");
  for (int n = 0; n < 15; ++n)
    world->Discovery()->Ping(RemoteID(200 + n).c_str(), remote.Lookup(), 1);
  ASSERT_TRUE(eventually([&] { return remote.Command("inflight") == "INFLIGHT 10"; }));
  const std::uint64_t before = sThreadManager.CompletedCommands();
  world->ShutdownEngine();
  EXPECT_EQ(sThreadManager.thr_count(), 0u);
  EXPECT_EQ(sThreadManager.CompletedCommands(), before + 10);
  EXPECT_EQ(DiscoveryEngine::SnapshotLinkedHosts().size(), 10u);
  // A ping after the shutdown is never processed.
  world->Discovery()->Ping(RemoteID(300).c_str(), remote.Lookup(), 1);
  EXPECT_EQ(sThreadManager.CompletedCommands(), before + 10);
}

TEST_F(EngineTest, ShutdownWakesAnIdleDispatcherAndTheEngineCanStartAgain) {
  world->ShutdownEngine();
  EXPECT_EQ(sThreadManager.thr_count(), 0u);
  ASSERT_EQ(sThreadManager.Start(), 0);
  const std::string id = RemoteID(23);
  ASSERT_TRUE(world->PingAndWait(id, CosTrading::Lookup::_nil(), 1));
  tLinkInfo info;
  EXPECT_TRUE(world->Entry(id, info));
}

TEST_F(EngineTest, QueuesHold2048CommandsEachThenBlockAndLoseNothing) {
  world->Discovery()->GenericSimpleMethod(2, 0, "");  // keep the workers quick
  constexpr int kAccepted = kQueueCapacity;
  std::atomic<int> returned{0};
  const std::uint64_t before = sThreadManager.CompletedCommands();
  std::thread sender;
  {
    // The workers wait for the engine's lock, so nothing drains.
    ACE_Guard<ACE_Recursive_Thread_Mutex> hold(DiscoveryEngine::sLock);
    sender = pingFlood(RemoteID(24), kAccepted + 1, returned);
    ASSERT_TRUE(eventually([&] {
      return sThreadManager.QueuedInPool() == 2048 && sThreadManager.QueuedInDispatcher() == 2048;
    }));
    ASSERT_TRUE(eventually([&] { return returned.load() >= kAccepted; }));
    EXPECT_EQ(returned.load(), kAccepted);  // the next one waits for room
    EXPECT_EQ(sThreadManager.QueuedInDispatcher(), 2048u);
  }
  sender.join();
  ASSERT_TRUE(world->WaitForCommands(before + kAccepted + 1));
  EXPECT_EQ(sThreadManager.CompletedCommands(), before + kAccepted + 1);
}

TEST_F(EngineTest, StopIntakeFreesAWaitingUpcallAndDropsTheQueuedCommands) {
  world->Discovery()->GenericSimpleMethod(2, 0, "");
  constexpr int kAccepted = kQueueCapacity;
  constexpr int kMore = 50;  // sent after the queues are full
  std::atomic<int> returned{0};
  const std::uint64_t before = sThreadManager.CompletedCommands();
  std::thread sender;
  {
    ACE_Guard<ACE_Recursive_Thread_Mutex> hold(DiscoveryEngine::sLock);
    sender = pingFlood(RemoteID(25), kAccepted + kMore, returned);
    ASSERT_TRUE(eventually([&] { return returned.load() >= kAccepted; }));
    EXPECT_EQ(returned.load(), kAccepted);  // the upcall waits on the full queue

    // A stop or a restart: the waiting upcall and every later one return at
    // once, while the workers are still held.
    sThreadManager.StopIntake();
    ASSERT_TRUE(eventually([&] { return returned.load() == kAccepted + kMore; }));
    sender.join();
    EXPECT_EQ(sThreadManager.QueuedInDispatcher(), 0u);
  }
  // Only the ten commands the workers had taken run; the next start takes
  // pings again.
  ASSERT_EQ(sThreadManager.Start(), 0);
  EXPECT_EQ(sThreadManager.CompletedCommands(), before + 10);
  EXPECT_EQ(sThreadManager.QueuedInPool(), 0u);
  ASSERT_TRUE(world->PingAndWait(RemoteID(26), CosTrading::Lookup::_nil(), 1));
}

// A stop is final for the queue it empties: ping upcalls that keep coming
// while the queue is emptied are refused, never left in it for the next start
// to run in a generation they do not belong to.
TEST_F(EngineTest, StopIntakeLeavesNoPingForTheNextStart) {
  world->Discovery()->GenericSimpleMethod(2, 0, "");
  const std::string id = RemoteID(27);
  CRB_Discovery& servant = world->Servant();
  for (int stop = 0; stop < 300; ++stop) {
    ASSERT_GE(sThreadManager.Start(), 0);
    std::atomic<bool> pinging{true};
    std::thread upcalls([&] {
      while (pinging) servant.Ping(id.c_str(), CosTrading::Lookup::_nil(), 1);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sThreadManager.StopIntake();
    pinging = false;
    upcalls.join();
    ASSERT_EQ(sThreadManager.QueuedInDispatcher(), 0u) << "left behind by stop " << stop;
  }
  ASSERT_EQ(sThreadManager.Start(), 0);
}

TEST_F(EngineTest, OversizedPingArgumentsAreDroppedAtIntake) {
  CORBA::ORB_ptr orb = CEngineWorld::ORB();
  // A reference whose object key alone is larger than any real trader's.
  const std::string key(3000, 'k');
  CORBA::Object_var bigObject = orb->string_to_object(("corbaloc::127.0.0.1:1/" + key).c_str());
  CosTrading::Lookup_var big = CosTrading::Lookup::_unchecked_narrow(bigObject.in());
  const std::string longID(300, 'a');

  const std::uint64_t before = sThreadManager.CompletedCommands();
  for (int n = 0; n < 20; ++n) {
    world->Discovery()->Ping(longID.c_str(), CosTrading::Lookup::_nil(), 1);
    world->Discovery()->Ping(RemoteID(27).c_str(), big.in(), 1);
  }
  EXPECT_EQ(CheckPingArguments(orb, longID.c_str(), nullptr),
            std::string("host identifier too long"));
  EXPECT_EQ(CheckPingArguments(orb, "x", big.in()), std::string("trader reference too long"));
  EXPECT_EQ(CheckPingArguments(orb, RemoteID(27).c_str(), world->LocalLookup()), nullptr);
  // A ping that passes goes through: the engine ran it and none of the others.
  ASSERT_TRUE(world->PingAndWait(RemoteID(28), CosTrading::Lookup::_nil(), 1));
  EXPECT_EQ(sThreadManager.CompletedCommands(), before + 1);
  tLinkInfo info;
  EXPECT_FALSE(world->Entry(RemoteID(27), info));
}

// ------------------------------------------------------- control operations

TEST_F(EngineTest, RebuildWithTwoRemoteHostsWithdrawsAllAndNextPingsCopyAgain) {
  CRemoteHost first(RemoteID(30));
  CRemoteHost second(RemoteID(31));
  ASSERT_TRUE(replicatedPair(first, second));

  world->ClearLogs();
  world->Discovery()->RebuildDatabase();
  ASSERT_TRUE(eventually([] { return DiscoveryEngine::SnapshotLinkedHosts().empty(); }));
  EXPECT_EQ(world->CountLocal(0, first.HostID()), 0u);
  EXPECT_EQ(world->CountLocal(4, second.HostID()), 0u);
  for (const CRemoteHost* host : {&first, &second})
    EXPECT_EQ(world->CountLogged("[16] removing entries for " + host->HostID() +
                                 ", constraint: Host_ID == '" + host->HostID() + "'"),
              1u);

  pairCopiedAgain(first, second);
}

// A worker that held a host across the rebuild hands it back as not
// replicated; it never frees a claim that is not its own, so no second worker
// copies the host beside another.
TEST_F(EngineTest, RebuildWhileAHostIsHeldLeavesOneCopyAndOneReplication) {
  CRemoteHost remote(RemoteID(32));
  ASSERT_TRUE(replicated(remote, 0, 1));
  ASSERT_EQ(remote.Command("delay 0 1500"), "OK");

  tLinkInfo held;  // a worker in the middle of its work on the host
  ASSERT_EQ(DiscoveryEngine::GetEntryAndMarkAsInUse(remote.HostID(), held),
            DiscoveryEngine::kClaimed);
  world->Discovery()->RebuildDatabase();
  ASSERT_TRUE(eventually([&] { return world->CountLocal(0, remote.HostID()) == 0; }));
  // The host pings during the hold.
  const std::uint64_t before = sThreadManager.CompletedCommands();
  world->Discovery()->Ping(remote.HostID().c_str(), remote.Lookup(), 1);
  ASSERT_TRUE(eventually([&] {
    return remote.Command("inflight") == "INFLIGHT 1" ||
           sThreadManager.CompletedCommands() > before;
  }));
  DiscoveryEngine::ReleaseEntry(remote.HostID(), held);
  tLinkInfo info;
  ASSERT_TRUE(world->Entry(remote.HostID(), info));
  EXPECT_FALSE(info.mUpdated);

  // The next ping copies the host once, with no other copy running beside it.
  ASSERT_TRUE(world->PingAndWait(remote.HostID(), remote.Lookup(), 1));
  ASSERT_TRUE(world->WaitForCommands(before + 2));
  EXPECT_EQ(remote.QueryCount(0), 2);
  EXPECT_EQ(world->CountLocal(0, remote.HostID()), 1u);
  ASSERT_TRUE(world->Entry(remote.HostID(), info));
  EXPECT_TRUE(info.mUpdated);
  EXPECT_FALSE(info.mInUse);
}

// The rebuild while a replication of the host runs, and a new instance number
// while the host is held: afterwards the host is held exactly once per offer.
TEST_F(EngineTest, RebuildAndInstanceChangeDuringARunningReplication) {
  CRemoteHost remote(RemoteID(33));
  ASSERT_TRUE(remote.ExportEveryType(2));
  ASSERT_EQ(remote.Command("delay 3 1500"), "OK");
  const std::uint64_t before = sThreadManager.CompletedCommands();
  world->Discovery()->Ping(remote.HostID().c_str(), remote.Lookup(), 1);
  ASSERT_TRUE(eventually([&] { return remote.Command("inflight") == "INFLIGHT 1"; }));
  world->Discovery()->Ping(remote.HostID().c_str(), remote.Lookup(), 2);  // dropped: held
  world->Discovery()->RebuildDatabase();
  ASSERT_TRUE(world->WaitForCommands(before + 2));
  tLinkInfo info;
  ASSERT_TRUE(world->Entry(remote.HostID(), info));
  EXPECT_FALSE(info.mUpdated);  // the rebuild withdrew what it had copied so far

  ASSERT_TRUE(world->PingAndWait(remote.HostID(), remote.Lookup(), 2));
  for (int i = 0; i < kNumServiceTypes; ++i)
    EXPECT_EQ(world->CountLocal(i, remote.HostID()), 2u) << sServiceTypes[i];
  ASSERT_TRUE(world->Entry(remote.HostID(), info));
  EXPECT_TRUE(info.mUpdated);
  EXPECT_EQ(info.mInstance, 2);
}

// A new generation's trader with the linked-host table carried over: every
// host is copied into it at its next ping, with the same instance number, and
// a worker that held a host across the change hands it back as not replicated.
TEST_F(EngineTest, NewGenerationTraderGetsEveryHostAtItsNextPing) {
  CRemoteHost first(RemoteID(34));
  CRemoteHost second(RemoteID(35));
  ASSERT_TRUE(replicatedPair(first, second));
  tLinkInfo held;
  ASSERT_EQ(DiscoveryEngine::GetEntryAndMarkAsInUse(second.HostID(), held),
            DiscoveryEngine::kClaimed);

  world->NewGeneration();
  ASSERT_EQ(world->CountLocal(0, first.HostID()), 0u);
  DiscoveryEngine::ReleaseEntry(second.HostID(), held);
  pairCopiedAgain(first, second);
}

// ------------------------------------------------------- leaving notices

// A leaving notice removes the host's copies only when it comes from the
// address of the host's latest ping; a forged one, one that did not come
// through the group, and one naming the local host change nothing.
TEST_F(EngineTest, LeavingNoticeIsTakenOnlyFromTheAddressOfTheHostsPing) {
  CRemoteHost remote(RemoteID(40));
  ASSERT_EQ(remote.Command("export 2 2 hostid"), "OK");
  auto pingFrom = [&](const std::string& address, CORBA::LongLong instance) {
    const std::uint64_t before = sThreadManager.CompletedCommands();
    {
      tFromGroup group(address);
      world->Discovery()->Ping(remote.HostID().c_str(), remote.Lookup(), instance);
    }
    return world->WaitForCommands(before + 1);
  };
  const CORBA::Long tag = LeavingNoticeTag(1);
  auto noticeFrom = [&](const std::string& address, const std::string& hostID) {
    const std::uint64_t before = sThreadManager.CompletedCommands();
    if (address.empty()) {
      world->Discovery()->GenericSimpleMethod(kLeavingNoticeCommand, tag, hostID.c_str());
      return;  // dropped at intake: no command runs
    }
    tFromGroup group(address);
    world->Discovery()->GenericSimpleMethod(kLeavingNoticeCommand, tag, hostID.c_str());
    ASSERT_TRUE(world->WaitForCommands(before + 1));
  };
  ASSERT_TRUE(pingFrom("10.77.0.1", 1));
  ASSERT_EQ(world->CountLocal(2, remote.HostID()), 2u);

  struct {
    const char* what;
    std::string address, hostID;
  } const ignored[] = {
      {"from a third address", "10.77.0.9", remote.HostID()},
      {"not through the group", "", remote.HostID()},
      {"naming the local host", "10.77.0.1", local},
      {"naming an unknown host", "10.77.0.1", RemoteID(41)},
  };
  for (const auto& c : ignored) {
    noticeFrom(c.address, c.hostID);
    EXPECT_EQ(world->CountLocal(2, remote.HostID()), 2u) << c.what;
    tLinkInfo info;
    EXPECT_TRUE(world->Entry(remote.HostID(), info)) << c.what;
  }

  // The host's ping now comes from elsewhere (a relay): only that address counts.
  ASSERT_TRUE(pingFrom("10.77.1.254", 1));
  noticeFrom("10.77.0.1", remote.HostID());
  EXPECT_EQ(world->CountLocal(2, remote.HostID()), 2u) << "from the address of an older ping";
  noticeFrom("10.77.1.254", remote.HostID());
  EXPECT_EQ(world->CountLocal(2, remote.HostID()), 0u);
  tLinkInfo info;
  EXPECT_FALSE(world->Entry(remote.HostID(), info));
  EXPECT_TRUE(world->Logged("[16] REMOVING ENTRIES for leaving id " + remote.HostID()));

  // A later ping brings the host back, as after the expiry.
  ASSERT_TRUE(pingFrom("10.77.1.254", 1));
  EXPECT_EQ(world->CountLocal(2, remote.HostID()), 2u);
}

// A notice is bound to the process that sent it by the tag of its latest
// ping's instance: the late copy of a notice that arrives after the host was
// started again and pinged anew leaves the new process's copies alone.
TEST_F(EngineTest, LeavingNoticeIsTakenOnlyForTheInstanceOfTheHostsLatestPing) {
  CRemoteHost remote(RemoteID(43));
  ASSERT_EQ(remote.Command("export 2 1 hostid"), "OK");
  const std::string address = "10.77.0.3";
  auto ping = [&](CORBA::LongLong instance) {
    const std::uint64_t before = sThreadManager.CompletedCommands();
    {
      tFromGroup group(address);
      world->Discovery()->Ping(remote.HostID().c_str(), remote.Lookup(), instance);
    }
    return world->WaitForCommands(before + 1);
  };
  auto notice = [&](CORBA::Long tag) {
    const std::uint64_t before = sThreadManager.CompletedCommands();
    {
      tFromGroup group(address);
      world->Discovery()->GenericSimpleMethod(kLeavingNoticeCommand, tag, remote.HostID().c_str());
    }
    return world->WaitForCommands(before + 1);
  };
  // The first process pinged at 500; its restart pings at 544.
  ASSERT_TRUE(ping(500));
  ASSERT_TRUE(ping(544));
  ASSERT_EQ(world->CountLocal(2, remote.HostID()), 1u);

  const struct {
    const char* what;
    CORBA::Long tag;
  } ignored[] = {
      {"a late copy of the first process's notice", LeavingNoticeTag(500)},
      {"a notice without a tag", 0},
      {"a tag far past the latest ping", LeavingNoticeTag(544 + 1000)},
  };
  for (const auto& c : ignored) {
    ASSERT_TRUE(notice(c.tag)) << c.what;
    EXPECT_EQ(world->CountLocal(2, remote.HostID()), 1u) << c.what;
  }
  ASSERT_TRUE(notice(LeavingNoticeTag(544)));
  EXPECT_EQ(world->CountLocal(2, remote.HostID()), 0u) << "the restarted process's own notice";
}

// The pings that announced a host's last changes may be lost or still queued
// when its notice comes: a tag shortly after the latest handled ping is the
// same process's, and is taken.
TEST_F(EngineTest, LeavingNoticeIsTakenWhenTheHostsLastChangePingsWereMissed) {
  CRemoteHost remote(RemoteID(44));
  ASSERT_EQ(remote.Command("export 2 1 hostid"), "OK");
  const std::string address = "10.77.0.4";
  std::uint64_t before = sThreadManager.CompletedCommands();
  {
    tFromGroup group(address);
    world->Discovery()->Ping(remote.HostID().c_str(), remote.Lookup(), 700);
  }
  ASSERT_TRUE(world->WaitForCommands(before + 1));
  ASSERT_EQ(world->CountLocal(2, remote.HostID()), 1u);

  // Instances 701 and 702 were announced but never reached this host.
  before = sThreadManager.CompletedCommands();
  {
    tFromGroup group(address);
    world->Discovery()->GenericSimpleMethod(kLeavingNoticeCommand, LeavingNoticeTag(702),
                                            remote.HostID().c_str());
  }
  ASSERT_TRUE(world->WaitForCommands(before + 1));
  EXPECT_EQ(world->CountLocal(2, remote.HostID()), 0u);
}

TEST(LeavingNoticeTagTest, MatchesTheLatestPingAndAShortWindowAfterIt) {
  using DiscoveryEngine::kLeavingNoticeWindow;
  using DiscoveryEngine::LeavingNoticeMatches;
  const struct {
    CORBA::LongLong ping;
    CORBA::Long tag;
    bool taken;
  } cases[] = {
      {544, LeavingNoticeTag(544), true},
      {544, LeavingNoticeTag(544 + kLeavingNoticeWindow), true},
      {544, LeavingNoticeTag(544 + kLeavingNoticeWindow + 1), false},
      {544, LeavingNoticeTag(543), false},
      {544, 0, false},
      {544, -5, false},
      // Across the point where tags start again from 1.
      {0x7FFFFFFELL, LeavingNoticeTag(0x7FFFFFFELL + 3), true},
      {0x7FFFFFFELL, LeavingNoticeTag(0x7FFFFFFELL - 1), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(LeavingNoticeMatches(c.tag, c.ping), c.taken) << c.ping << " tag " << c.tag;
}

TEST(LeavingNoticeTagTest, IsNeverZeroAndTellsNeighbouringInstancesApart) {
  for (CORBA::LongLong instance : {0LL, 1LL, 0x7FFFFFFELL, 0x7FFFFFFFLL, 0x80000000LL, -1LL}) {
    EXPECT_GT(LeavingNoticeTag(instance), 0) << instance;
    EXPECT_NE(LeavingNoticeTag(instance), LeavingNoticeTag(instance + 1)) << instance;
  }
  // A sender's instance goes on from 0 past the largest number.
  EXPECT_NE(LeavingNoticeTag(0x7FFFFFFFFFFFFFFFLL), LeavingNoticeTag(0));
}

// A notice that comes while a worker copies the host: the worker's copies go
// when it hands the entry back, and are not put back.
TEST_F(EngineTest, LeavingNoticeWhileTheHostIsCopiedRemovesWhatTheCopyMade) {
  CRemoteHost remote(RemoteID(42));
  ASSERT_TRUE(remote.ExportEveryType(1));
  ASSERT_EQ(remote.Command("delay 3 1500"), "OK");
  const std::uint64_t before = sThreadManager.CompletedCommands();
  {
    tFromGroup group("10.77.0.2");
    world->Discovery()->Ping(remote.HostID().c_str(), remote.Lookup(), 1);
  }
  ASSERT_TRUE(eventually([&] { return remote.Command("inflight") == "INFLIGHT 1"; }));
  ASSERT_GT(world->CountLocal(0, remote.HostID()), 0u) << "the copy is under way";
  {
    // The entry was made by this very ping: its address is known already.
    tFromGroup group("10.77.0.2");
    world->Discovery()->GenericSimpleMethod(kLeavingNoticeCommand, LeavingNoticeTag(1),
                                            remote.HostID().c_str());
  }
  ASSERT_TRUE(world->WaitForCommands(before + 2));
  for (int i = 0; i < kNumServiceTypes; ++i)
    EXPECT_EQ(world->CountLocal(i, remote.HostID()), 0u) << sServiceTypes[i];
  tLinkInfo info;
  EXPECT_FALSE(world->Entry(remote.HostID(), info));
}

TEST_F(EngineTest, RebuildOfEmptyTableLogsNothing) {
  world->ClearLogs();
  world->Discovery()->RebuildDatabase();
  EXPECT_TRUE(DiscoveryEngine::SnapshotLinkedHosts().empty());
  EXPECT_TRUE(world->Logs().empty());
}

// Records as they leave through the network log facility: a member of the
// logger group on loopback, in this process.
class CNetworkLogListener {
 public:
  CNetworkLogListener(CEngineWorld& world, int port) {
    LoggingTest::ConfigureLoggerGroup(kLogGroup, port);
    PortableServer::POAManager_var manager = world.RootPOA()->the_POAManager();
    CORBA::PolicyList policies;
    policies.length(1);
    policies[0] = world.RootPOA()->create_id_assignment_policy(PortableServer::USER_ID);
    mPOA = world.RootPOA()->create_POA("EngineLogTestPOA", manager, policies);
    Miop::tReceiveOptions options;
    options.interfaceAddress = LoggingTest::kLoopback;
    mAdapter = std::make_unique<Miop::CGroupAdapter>(CEngineWorld::ORB(), options);
    const std::string url =
        std::string(KoLogger::kLoggerGroupURLPrefix) + kLogGroup + ":" + std::to_string(port);
    Talix::Logger_var group = Miop::ResolveGroup<Talix::Logger>(CEngineWorld::ORB(), url.c_str());
    mID = mAdapter->create_id_for_reference(group);
    mAdapter->activate_object_with_id(mPOA, mID.in(), mServant.in());
  }
  ~CNetworkLogListener() {
    KoLogger::StopLogging();
    try {
      mAdapter->shutdown();
      mPOA->deactivate_object(mID.in());
    } catch (...) {
    }
  }
  LoggingTest::CCollectingLogger& Records() { return *mServant; }

 private:
  static constexpr const char* kLogGroup = "239.255.1.2";
  PortableServer::POA_var mPOA;
  std::unique_ptr<Miop::CGroupAdapter> mAdapter;
  PortableServer::Servant_var<LoggingTest::CCollectingLogger> mServant{
      new LoggingTest::CCollectingLogger()};
  PortableServer::ObjectId_var mID;
};

// What reaches the network: the control records whenever network logging is
// active (the disabling one although the switch is already off), the detailed
// records only while the switch is on, nothing for other commands, and
// nothing at all while network logging is off.
TEST_F(EngineTest, LoggingSwitchOnOffAndUnknownCommandsIgnored) {
  CNetworkLogListener network(*world, 46170);
  // Network logging still off: the switch changes, no record leaves.
  world->Discovery()->GenericSimpleMethod(1, 0, "");
  EXPECT_TRUE(DiscoveryEngine::gNetworkLoggingEnabled);
  world->Discovery()->GenericSimpleMethod(2, 0, "");
  EXPECT_FALSE(DiscoveryEngine::gNetworkLoggingEnabled);

  KoLogger::InitLogging(CEngineWorld::ORB(), "Engine_Test_Main");
  ASSERT_TRUE(KoLogger::IsLoggingEnabled());
  world->Discovery()->GenericSimpleMethod(2, 0, "");
  world->Discovery()->GenericSimpleMethod(3, 7, "x");
  world->Discovery()->GenericSimpleMethod(0, 0, "");
  Talix::tGenericSendData data;
  data.mCommandID = 1;
  world->Discovery()->GenericComplexMethod(data);
  EXPECT_FALSE(DiscoveryEngine::gNetworkLoggingEnabled);
  ASSERT_TRUE(world->PingAndWait(RemoteID(40), CosTrading::Lookup::_nil(), 1));
  const auto disabled = network.Records().WaitForText("[16] Discovery logging DISABLED");
  ASSERT_TRUE(disabled);
  EXPECT_EQ(disabled->component, "Discovery");
  EXPECT_EQ(disabled->severity, 0);

  world->Discovery()->GenericSimpleMethod(1, 0, "");
  EXPECT_TRUE(DiscoveryEngine::gNetworkLoggingEnabled);
  ASSERT_TRUE(world->PingAndWait(RemoteID(41), CosTrading::Lookup::_nil(), 1));
  ASSERT_TRUE(network.Records().WaitForText("[16] UPDATE FAILED for " + RemoteID(41) + ", id:1"));
  // Records on loopback keep their order: everything sent before has arrived.
  EXPECT_EQ(network.Records().RecordsContaining("Discovery logging").size(), 2u);
  EXPECT_EQ(network.Records().RecordsContaining(RemoteID(40)).size(), 0u);
  EXPECT_EQ(network.Records().RecordsContaining("[16] ").size(),
            network.Records().RecordsContaining("Discovery logging").size() +
                network.Records().RecordsContaining(RemoteID(41)).size());
}

TEST_F(EngineTest, ForceShutdownEndsTheEventLoop) {
  CORBA::ORB_var orb = CORBA::ORB::_duplicate(CEngineWorld::ORB());
  std::atomic<bool> ended{false};
  std::thread listener([&] {
    try {
      orb->run();
    } catch (const CORBA::BAD_INV_ORDER&) {
      // The shutdown came before run() was entered: the loop never starts.
    }
    ended = true;
  });
  world->Discovery()->ForceShutdown();
  listener.join();
  EXPECT_TRUE(ended);
}

TEST_F(LocalHostEngineTest, QuotedIdentifierCannotWidenARemoval) {
  CRemoteHost remote(RemoteID(50));
  ASSERT_TRUE(replicated(remote, 0, 1));
  // 17 characters, five '-'; written into a constraint unescaped it would read
  // Host_ID == ''or'abc--'!='c---', which every offer satisfies.
  const std::string hostile = "'or'abc--'!='c---";
  ASSERT_TRUE(DiscoveryEngine::isNewStyleHostID(hostile));
  ASSERT_TRUE(world->PingAndWait(hostile, CosTrading::Lookup::_nil(), 1));

  SetNow(kT0 + 31);  // the hostile entry times out; the remote host pings again
  ASSERT_TRUE(world->PingAndWait(remote.HostID(), remote.Lookup(), 1));
  ASSERT_TRUE(world->OwnPing());
  tLinkInfo info;
  EXPECT_FALSE(world->Entry(hostile, info));
  EXPECT_EQ(world->CountLocal(0, remote.HostID()), 1u);
}

}  // namespace

// The engine's figures and its view of the hosts after a known sequence: a new
// host's ping carried by a relay (queued, copied), the same ping again (at
// intake), malformed and oversized pings, and the host's leaving notice.
TEST_F(EngineTest, FiguresAndHostViewFollowWhatTheEngineDid) {
  using DiscoveryEngine::tPingDrop;
  using DiscoveryEngine::tReplicationResult;
  CRemoteHost remote(RemoteID(44));
  ASSERT_EQ(remote.Command("export 2 1 hostid"), "OK");
  const std::string id = remote.HostID();
  const auto before = DiscoveryEngine::ReadFigures();
  auto dropped = [](const DiscoveryEngine::tEngineFigures& f, tPingDrop reason) {
    return f.pingsDropped[static_cast<std::size_t>(reason)];
  };
  auto replications = [](const DiscoveryEngine::tEngineFigures& f, tReplicationResult result) {
    return f.replications[static_cast<std::size_t>(result)];
  };
  auto bucketTotal = [](const DiscoveryEngine::tEngineFigures& f) {
    std::uint64_t total = 0;
    for (auto n : f.replicationBuckets) total += n;
    return total;
  };

  for (int i = 0; i < 2; ++i) {
    tFromGroup group("10.77.1.254", "10.77.1.10:4244");
    ASSERT_TRUE(world->PingAndWait(id, remote.Lookup(), 1));
  }
  std::vector<DiscoveryEngine::tHostStatus> hosts = DiscoveryEngine::LinkedHosts();
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0].hostID, id);
  EXPECT_EQ(hosts[0].instance, 1);
  EXPECT_TRUE(hosts[0].replicated);
  EXPECT_EQ(hosts[0].source, "10.77.1.254");
  EXPECT_EQ(hosts[0].relay, "10.77.1.10:4244");
  EXPECT_FALSE(hosts[0].trader.empty());

  // The next ping comes directly: the relay goes from the record.
  {
    tFromGroup group("10.77.0.5");
    ASSERT_TRUE(world->PingAndWait(id, remote.Lookup(), 1));
  }
  hosts = DiscoveryEngine::LinkedHosts();
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0].source, "10.77.0.5");
  EXPECT_EQ(hosts[0].relay, "");

  ASSERT_TRUE(world->PingAndWait("old-style-name", remote.Lookup(), 1));
  world->Discovery()->Ping(std::string(300, 'x').c_str(), remote.Lookup(), 1);
  {
    tFromGroup group("10.77.0.5");
    const std::uint64_t done = sThreadManager.CompletedCommands();
    world->Discovery()->GenericSimpleMethod(kLeavingNoticeCommand, LeavingNoticeTag(1), id.c_str());
    ASSERT_TRUE(world->WaitForCommands(done + 1));
  }
  EXPECT_TRUE(DiscoveryEngine::LinkedHosts().empty());

  const auto after = DiscoveryEngine::ReadFigures();
  EXPECT_EQ(after.pingsReceived - before.pingsReceived, 5u);
  EXPECT_EQ(dropped(after, tPingDrop::kMalformedID) - dropped(before, tPingDrop::kMalformedID), 1u);
  EXPECT_EQ(dropped(after, tPingDrop::kOversized) - dropped(before, tPingDrop::kOversized), 1u);
  EXPECT_EQ(replications(after, tReplicationResult::kComplete) -
                replications(before, tReplicationResult::kComplete),
            1u);
  EXPECT_EQ(bucketTotal(after) - bucketTotal(before), 1u);
  EXPECT_GT(after.replicationSecondsSum, before.replicationSecondsSum);
  EXPECT_EQ(after.leavingNoticesReceived - before.leavingNoticesReceived, 1u);
}
