// A generation stopped while the engine's workers wait for traders that
// answer late and at length: the replies are read while the stop goes on, and
// the ORB must not go down under them (the sanitizer builds catch a reply
// unpacked into a shutting ORB).
#include <gtest/gtest.h>

#include <Miop/MiopCore.h>
#include <Miop/MiopTalix.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "DiscoveryORB.h"
#include "ORBTask.h"
#include "engine/DiscoveryEngine.h"
#include "platform/CKoRegistry.h"
#include "platform/KoPrefKeys.h"
#include "support/CChildProcess.h"
#include "support/PrivateConfig.h"
#include "support/WaitUntil.h"

namespace {

using namespace std::chrono_literals;

const char* const kLoopback = "127.0.0.1";
const int kTraders = 10;          // one per worker
const int kOffersPerReply = 200;  // each reply brings this many object references
const int kReplyDelayMs = 800;    // well inside the call timeout
const int kRuns = 20;

// An engine_trader_host process: a trader in a process of its own whose
// queries of the first service type answer kReplyDelayMs late with
// kOffersPerReply offers.
class CSlowTrader {
 public:
  explicit CSlowTrader(int n) {
    char id[32];
    std::snprintf(id, sizeof id, "02-00-00-00-77-%02x", n);
    mHostID = id;
    TalixTest::tChildOptions options;
    options.in = TalixTest::tStreamMode::kPipe;
    options.err = TalixTest::tStreamMode::kInherit;
    options.defaultSignals = false;
    options.stopSignal = SIGCONT;  // it ends when its stdin closes
    options.stopGrace = 10s;
    mProcess = std::make_unique<TalixTest::CChildProcess>(
        ENGINE_TRADER_HOST, std::vector<std::string>{mHostID}, options);
    for (;;) {
      const std::string line = mProcess->ReadLine(30s).value_or("");
      if (line.empty() || line == "READY") break;
      if (line.rfind("LOOKUP ", 0) == 0) mLookupIOR = line.substr(7);
    }
    EXPECT_EQ(Command("export 0 " + std::to_string(kOffersPerReply) + " hostid"), "OK");
    EXPECT_EQ(Command("delay 0 " + std::to_string(kReplyDelayMs)), "OK");
  }
  // Queries of the first type wait until released, counted in flight, so
  // that the test sees every worker inside its call however slow the machine.
  void Hold(bool held) { EXPECT_EQ(Command(held ? "hold 0" : "release 0"), "OK"); }
  std::string Command(const std::string& line) {
    mProcess->WriteLine(line);
    return mProcess->ReadLine(30s).value_or("");
  }
  const std::string& HostID() const { return mHostID; }
  const std::string& LookupIOR() const { return mLookupIOR; }

 private:
  std::string mHostID;
  std::string mLookupIOR;
  std::unique_ptr<TalixTest::CChildProcess> mProcess;
};

TEST(ServiceStop, StopWhileTheWorkersReadLargeLateRepliesIsClean) {
  TalixTest::UsePrivateConfig();
  CKoRegistry registry;
  registry.AddStringEntry(KoPrefKeys::kMulticastDiscovery, "239.255.44.2");
  registry.AddStringEntry(KoPrefKeys::kMulticastDiscoveryPort, "46410");
  registry.AddStringEntry(KoPrefKeys::kDiscoveryIPAddressOnTalixSubNet, kLoopback);

  std::vector<std::unique_ptr<CSlowTrader>> traders;
  for (int n = 0; n < kTraders; ++n) traders.push_back(std::make_unique<CSlowTrader>(n));
  for (const auto& trader : traders) ASSERT_FALSE(trader->LookupIOR().empty());

  for (int run = 0; run < kRuns && !HasFailure(); ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    auto generation = std::make_unique<CDiscoveryORB>();
    generation->InitServant();
    ORBTask listener(generation->GetORB());
    ASSERT_EQ(listener.activate(THR_NEW_LWP | THR_JOINABLE, 1), 0);
    generation->WaitUntilReady([&listener] { return listener.IsRunning(); });
    generation->MarkStarted();

    for (const auto& trader : traders) trader->Hold(true);
    // Every trader's host pings with a new instance: ten workers query them.
    Miop::tSendOptions options;
    options.interfaceAddress = kLoopback;
    Talix::Discovery_var group = Miop::ResolveGroup<Talix::Discovery>(
        generation->GetORB(), CDiscoveryORB::BuildDiscoveryGroupURL().c_str(), options);
    for (const auto& trader : traders) {
      CORBA::Object_var object =
          generation->GetORB()->string_to_object(trader->LookupIOR().c_str());
      CosTrading::Lookup_var lookup = CosTrading::Lookup::_unchecked_narrow(object.in());
      group->Ping(trader->HostID().c_str(), lookup.in(), 1000 + run);
    }
    for (const auto& trader : traders)
      ASSERT_TRUE(
          TalixTest::WaitUntil([&] { return trader->Command("inflight") == "INFLIGHT 1"; }, 30s))
          << trader->HostID() << " was never queried";
    // Released, the replies come kReplyDelayMs later, while the stop goes on.
    for (const auto& trader : traders) trader->Hold(false);

    // The stop, as the service's main task makes it, while the replies are on
    // their way: the stop sequence closes the intake itself.
    generation->Stop(tStopMode::kRestart);
    // The ORB went down only once every worker had read its reply and ended.
    EXPECT_TRUE(DiscoveryEngine::WaitForWorkersEnded(0));
    listener.wait();
    generation.reset();
    ASSERT_TRUE(DiscoveryEngine::WaitForWorkersEnded(10000));
  }
}

}  // namespace
