// CTraderFollower: what an application is told when the service publishes
// another trader or another host address, against the project's trader in
// this process.
#include "TradingTestSupport.h"
#include "support/PrivateConfig.h"

#include "platform/CKoRegistry.h"
#include "platform/KoPrefKeys.h"
#include "trading/CTraderFollower.h"
#include "trading/KoCORBAUtils.h"
#include "trading/ServiceTypes.h"
#include "trading/TradingServiceUtils.h"

#include <Trader/Trader.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

constexpr unsigned kNone = CTraderFollower::kNone;
constexpr unsigned kTrader = CTraderFollower::kTraderChanged;
constexpr unsigned kAddress = CTraderFollower::kAddressChanged;
constexpr int kCallTimeoutMs = 1000;

void publish(const std::string& ior, const std::string& address) {
  CKoRegistry registry;
  ASSERT_EQ(registry.AddStringEntry(KoPrefKeys::kTradingServiceIOR, ior), 0);
  ASSERT_EQ(registry.AddStringEntry(KoPrefKeys::kDiscoveryIPAddressOnTalixSubNet, address), 0);
}

class TraderFollowerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { TalixTest::UsePrivateConfig(TalixTest::kConfigHome); }

  void SetUp() override {
    for (auto& trader : mTraders) {
      trader = Trader::CTraderFactory::create_trader(TradingTest::ORB(), TradingTest::RootPOA(),
                                                     KoCORBAUtils::kDiscoveryTraderOptionCount,
                                                     KoCORBAUtils::kDiscoveryTraderOptions);
    }
    publish("", "");
  }

  std::string ior(int i) {
    CORBA::String_var text =
        TradingTest::ORB()->object_to_string(mTraders[i]->trading_components().lookup_if());
    return text.in();
  }

  std::unique_ptr<Trader::CTrader> mTraders[2];
};

// Each new trader or address is reported, again at every poll until the
// application has acted on it; nothing published is nothing to act on.
TEST_F(TraderFollowerTest, ReportsEachNewTraderAndAddressUntilAcknowledged) {
  CTraderFollower follower;
  EXPECT_EQ(follower.Poll(), kNone);

  publish(ior(0), "10.77.0.1");
  EXPECT_EQ(follower.Poll(), kTrader | kAddress);
  EXPECT_EQ(follower.Current().traderReference, ior(0));
  EXPECT_EQ(follower.Current().hostAddress, "10.77.0.1");
  EXPECT_EQ(follower.Poll(), kTrader | kAddress) << "a trader that could not take the offer yet";
  follower.Acknowledge(kAddress);
  EXPECT_EQ(follower.Poll(), kTrader);
  follower.Acknowledge();
  EXPECT_EQ(follower.Poll(), kNone);

  // A service between generations, then its new trader; then a new address.
  publish("", "");
  EXPECT_EQ(follower.Poll(), kNone);
  publish(ior(1), "10.77.0.1");
  EXPECT_EQ(follower.Poll(), kTrader);
  follower.Acknowledge();
  publish(ior(1), "10.77.0.7");
  EXPECT_EQ(follower.Poll(), kAddress);
  follower.Acknowledge();
  EXPECT_EQ(follower.Poll(), kNone);

  // An application that exported before it made the follower.
  CTraderFollower known({ior(1), "10.77.0.7"});
  EXPECT_EQ(known.Poll(), kNone);
  publish(ior(0), "10.77.0.7");
  EXPECT_EQ(known.Poll(), kTrader);
}

// The trader of the last poll opens when it answers; a text that names no
// trader, or one that does not answer, gives nothing (the next poll retries).
TEST_F(TraderFollowerTest, OpensThePolledTraderOrNothing) {
  CTraderFollower follower;
  EXPECT_EQ(follower.OpenTrader(TradingTest::ORB(), kCallTimeoutMs), nullptr) << "none published";

  publish(ior(1), "");
  follower.Poll();
  const std::unique_ptr<CTradingServiceUtils> trader =
      follower.OpenTrader(TradingTest::ORB(), kCallTimeoutMs);
  ASSERT_NE(trader, nullptr);
  EXPECT_TRUE(trader->IsValid());

  for (const char* unusable : {"IOR:zz", "not a reference", "corbaloc::127.0.0.1:1/Trader"}) {
    publish(unusable, "");
    follower.Poll();
    EXPECT_EQ(follower.OpenTrader(TradingTest::ORB(), kCallTimeoutMs), nullptr) << unusable;
  }
}

}  // namespace
