// talix-publish following the service as an application does: the service's
// preferences name a new trader (a new generation) or a new host address, and
// the tool's offer must be in the trader named now, for an object that can be
// called at the address stored now. The traders are the project's, served by
// this process; the host's addresses are two loopback addresses.
#include <gtest/gtest.h>
#include <omniORB4/CORBA.h>
#include <omniORB4/IIOP.h>
#include <omniORB4/omniIOR.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ServingORB.h"
#include "platform/CKoRegistry.h"
#include "platform/KoPrefKeys.h"
#include "support/CChildProcess.h"
#include "support/CLocalTrader.h"
#include "support/IiopHost.h"
#include "support/PrivateConfig.h"
#include "support/WaitUntil.h"
#include "trading/KoCORBAUtils.h"
#include "trading/ServiceTypes.h"
#include "trading/TradingServiceUtils.h"

namespace {

using namespace std::chrono_literals;

const std::string kPublish = TALIX_PUBLISH_PATH;
const char* const kType = "Talix_Varos";
const char* const kFirstAddress = "127.0.0.1";
const char* const kSecondAddress = "127.0.0.2";
// Bounds: the tool looks once a second; a new ORB and an export take little.
const auto kFollowBound = 20s;
const auto kPollStep = 100ms;

class PublishFollowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TalixTest::UsePrivateConfig(TalixTest::kAllFolders);
    mRoot = ToolTest::StartServingORB(mOrb);
    for (auto& trader : mTraders) {
      trader = std::make_unique<TalixTest::CLocalTrader>(mOrb, mRoot,
                                                         KoCORBAUtils::kDiscoveryTraderOptionCount,
                                                         KoCORBAUtils::kDiscoveryTraderOptions);
      KoCORBAUtils::RegisterServiceTypes(trader->Lookup(), trader->Register());
    }
  }

  void TearDown() override {
    for (auto& trader : mTraders) trader.reset();
    mOrb->destroy();
  }

  // Names trader i and the address as the service does.
  void serviceNames(int i, const std::string& address) {
    CORBA::String_var ior = mOrb->object_to_string(mTraders[i]->Lookup());
    CKoRegistry registry;
    ASSERT_EQ(registry.AddStringEntry(KoPrefKeys::kTradingServiceIOR, ior.in()), 0);
    ASSERT_EQ(registry.AddStringEntry(KoPrefKeys::kDiscoveryIPAddressOnTalixSubNet, address), 0);
  }

  // The references of the offers of kType in trader i.
  std::vector<std::string> offered(int i) {
    CTradingServiceUtils utils(mTraders[i]->Lookup(), mTraders[i]->Register());
    CosTrading::OfferSeq_var offers;
    std::vector<std::string> refs;
    if (utils.FindEntries(kType, offers.out(), "TRUE") != CTradingServiceUtils::kSuccess)
      return refs;
    for (CORBA::ULong k = 0; k < offers->length(); ++k) {
      CORBA::String_var ior = mOrb->object_to_string(offers[k].reference.in());
      refs.push_back(ior.in());
    }
    return refs;
  }

  // True when the object answers a call (the tool's object answers
  // _non_existent with false).
  bool answers(const std::string& ior) {
    try {
      CORBA::Object_var object = mOrb->string_to_object(ior.c_str());
      return !object->_non_existent();
    } catch (const CORBA::Exception&) {
      return false;
    }
  }

  // Withdraws every offer of kType from trader i.
  void empty(int i) {
    CTradingServiceUtils utils(mTraders[i]->Lookup(), mTraders[i]->Register());
    utils.RemoveAllEntries(kType, "TRUE", false);
  }

  static TalixTest::tChildOptions toolOptions() {
    TalixTest::tChildOptions options;
    options.stopSignal = SIGTERM;
    options.stopGrace = 5000ms;
    return options;
  }

  // True when the tool reports its next export within the bound.
  static bool publishedWithin(TalixTest::CChildProcess& tool) {
    return tool.ReadLine(kFollowBound).value_or("").rfind("published Talix_Varos ", 0) == 0;
  }

  // Waits until trader i holds exactly one offer of the tool, at address
  // (any when empty).
  bool offeredAt(int i, const std::string& address) {
    return TalixTest::WaitUntil(
        [&] {
          const std::vector<std::string> refs = offered(i);
          if (refs.size() != 1) return false;
          if (address.empty()) return true;
          CORBA::Object_var object = mOrb->string_to_object(refs[0].c_str());
          return TalixTest::IiopHost(object.in()) == address;
        },
        kFollowBound, kPollStep);
  }

  CORBA::ORB_var mOrb;
  PortableServer::POA_var mRoot;
  std::unique_ptr<TalixTest::CLocalTrader> mTraders[2];
};

// The service's next generation (a ForceShutdown, a rebuild, a restart)
// publishes a new trader, empty of the offer: the tool exports it there.
TEST_F(PublishFollowTest, TheOfferIsExportedAgainIntoEachNewTrader) {
  serviceNames(0, "");
  TalixTest::CChildProcess tool(kPublish, {kType}, toolOptions());
  ASSERT_TRUE(publishedWithin(tool)) << tool.Stderr();
  ASSERT_TRUE(offeredAt(0, "")) << tool.Stderr();

  for (const int next : {1, 0}) {
    empty(next);  // a new generation starts empty
    serviceNames(next, "");
    EXPECT_TRUE(publishedWithin(tool)) << "trader " << next << "\n" << tool.Stderr();
    EXPECT_TRUE(offeredAt(next, "")) << "not exported into trader " << next;
    EXPECT_TRUE(answers(offered(next).at(0)));
  }

  EXPECT_EQ(tool.Finish(SIGTERM, 10000ms), 0) << tool.Stderr();
  EXPECT_NE(tool.Stdout().find("withdrawn Talix_Varos "), std::string::npos);
  EXPECT_TRUE(offered(0).empty());
}

// The host's address changes: the object's reference named the old address,
// so the offer in the same trader must now name an object at the new one,
// served by an ORB that no longer listens on the old one.
TEST_F(PublishFollowTest, ANewAddressGetsANewORBAndANewObjectInTheOffer) {
  serviceNames(0, kFirstAddress);
  TalixTest::CChildProcess tool(kPublish, {kType}, toolOptions());
  ASSERT_TRUE(publishedWithin(tool)) << tool.Stderr();
  ASSERT_TRUE(offeredAt(0, kFirstAddress)) << "the first export is served at the stored address";
  const std::string first = offered(0).at(0);
  EXPECT_TRUE(answers(first));

  serviceNames(0, kSecondAddress);
  EXPECT_TRUE(publishedWithin(tool)) << tool.Stderr();
  ASSERT_TRUE(offeredAt(0, kSecondAddress)) << "the offer does not name the new address";
  EXPECT_TRUE(answers(offered(0).at(0)));
  EXPECT_FALSE(answers(first)) << "the ORB on the old address still runs";

  // Both at once, as a service that follows an address change does: a new
  // trader and a new address.
  serviceNames(1, kFirstAddress);
  EXPECT_TRUE(publishedWithin(tool)) << tool.Stderr();
  EXPECT_TRUE(offeredAt(1, kFirstAddress));
  EXPECT_TRUE(answers(offered(1).at(0)));

  EXPECT_EQ(tool.Finish(SIGTERM, 10000ms), 0) << tool.Stderr();
  EXPECT_TRUE(offered(1).empty());
}

// No trader to publish into is a failed operation, not a usage error: no
// trader named at all, and one named that does not answer.
TEST(PublishWithoutTraderTest, ExitsOneWithOneLine) {
  TalixTest::UsePrivateConfig(TalixTest::kAllFolders);
  const TalixTest::tRunResult none = TalixTest::RunProgram(kPublish, {kType, "--ttl", "1"});
  EXPECT_EQ(none.status, 1) << none.err;
  EXPECT_NE(none.err.find("no local trader"), std::string::npos) << none.err;

  ASSERT_EQ(CKoRegistry().AddStringEntry("TradingService/IOR", "corbaloc::127.0.0.1:46599/Trader"),
            0);
  const TalixTest::tRunResult silent =
      TalixTest::RunProgram(kPublish, {kType, "--ttl", "1", "--timeout", "300"});
  EXPECT_EQ(silent.status, 1) << silent.err;
  EXPECT_NE(silent.err.find("cannot reach the local trader"), std::string::npos) << silent.err;
}

}  // namespace
