// The trading helpers against a trader and a slow servant in another process: the
// trader found through the preferences, the 1000-offer cap of a query, and
// round-trip timeouts raising CORBA::TIMEOUT.
#include "TradingTestSupport.h"
#include "support/PrivateConfig.h"

#include "platform/CKoRegistry.h"
#include "platform/KoPrefKeys.h"
#include "trading/KoCORBAUtils.h"
#include "trading/ServiceTypes.h"
#include "trading/TradingServiceUtils.h"

#include <KoSync.hh>

#include <omniORB4/omniInterceptors.h>
#include <omniORB4/omniORB.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// How late the peer's Sync answers, and the timeouts that must expire first
// or must not.
constexpr int kSlowSyncMs = 1500;
constexpr int kShortTimeoutMs = 200;
constexpr int kLongTimeoutMs = 10000;
// More offers than one query hands back.
constexpr CORBA::ULong kOfferCount = 1005;

// The peer process; it ends when its stdin is closed.
class CPeer {
 public:
  explicit CPeer(const std::vector<std::string>& args)
      : mChild(TRADING_PEER_PATH, args, TradingTest::HelperOptions()) {
    for (std::string line; mChild.ReadLine(line);) {
      if (line.rfind("trader ", 0) == 0) mTraderIor = line.substr(7);
      if (line.rfind("sync ", 0) == 0) {
        mSyncIor = line.substr(5);
        break;
      }
    }
    if (mTraderIor.empty() || mSyncIor.empty()) throw std::runtime_error("the peer did not start");
  }

  const std::string& traderIor() const { return mTraderIor; }
  const std::string& syncIor() const { return mSyncIor; }

 private:
  TalixTest::CChildProcess mChild;
  std::string mTraderIor;
  std::string mSyncIor;
};

// Counts the "destroy" requests this process sends.
std::atomic<int> sDestroyRequests{0};
CORBA::Boolean countDestroy(omni::omniInterceptors::clientSendRequest_T::info_T& info) {
  if (std::strcmp(info.operation(), "destroy") == 0) ++sDestroyRequests;
  return true;
}

class RemoteTraderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    TalixTest::UsePrivateConfig(TalixTest::kConfigHome);
    TradingTest::ORB();
    omniORB::getInterceptors()->clientSendRequest.add(countDestroy);
  }

  void publishTrader(const CPeer& peer) {
    CKoRegistry registry;
    registry.AddStringEntry(KoPrefKeys::kTradingServiceIOR, peer.traderIor());
  }

  KoSync::KoORBSync_ptr slowSync(const CPeer& peer) {
    CORBA::Object_var object = TradingTest::ORB()->string_to_object(peer.syncIor().c_str());
    return KoSync::KoORBSync::_narrow(object);
  }

  // Calls sync count times on a thread of its own, after prepare there; the
  // calls that timed out.
  static int timeoutsOnAnotherThread(KoSync::KoORBSync_ptr sync, int count,
                                     const std::function<void()>& prepare = {}) {
    std::atomic<int> timeouts{0};
    std::thread other([&] {
      if (prepare) prepare();
      for (int i = 0; i < count; ++i) {
        try {
          sync->Sync();
        } catch (const CORBA::TIMEOUT&) {
          ++timeouts;
        }
      }
    });
    other.join();
    return timeouts.load();
  }
};

TEST_F(RemoteTraderTest, QueryHandsBackAtMostOneThousandOffersAndDestroysTheIterator) {
  CPeer peer({"0", "-TSthreadsafe", "-TSconformance", "standalone", "-TSmax_return_card", "5000",
              "-TSmax_search_card", "5000", "-TSmax_match_card", "5000"});
  publishTrader(peer);
  KoCORBAUtils::RegisterServiceTypes(TradingTest::ORB());

  CTradingServiceUtils utils(TradingTest::ORB(), 5000);
  ASSERT_TRUE(utils.IsValid());
  std::vector<std::string> types;
  utils.GetTypes(types);
  ASSERT_EQ(types.size(), 7u);

  // A type of this test whose interface the peer's probe implements.
  CORBA::Object_var offered = TradingTest::ORB()->string_to_object(peer.syncIor().c_str());
  CosTradingRepos::ServiceTypeRepository::PropStructSeq props;
  props.length(1);
  props[0].name = CORBA::string_dup("Host_ID");
  props[0].value_type = CORBA::TypeCode::_duplicate(CORBA::_tc_string);
  props[0].mode = CosTradingRepos::ServiceTypeRepository::PROP_NORMAL;
  utils.RegisterServiceType("Toolkit_Syncs", "IDL:ostrel.com/KoSync/KoORBSync:1.0", props);

  for (CORBA::ULong i = 0; i < kOfferCount; ++i) {
    CosTrading::PropertySeq properties;
    properties.length(1);
    properties[0].name = CORBA::string_dup("Host_ID");
    properties[0].value <<= std::to_string(i).c_str();
    ASSERT_EQ(utils.CreateEntry("Toolkit_Syncs", offered, properties, false), 0) << i;
  }

  const int destroysBefore = sDestroyRequests.load();
  CosTrading::OfferSeq_var offers;
  ASSERT_EQ(utils.FindEntries("Toolkit_Syncs", offers.out(), "TRUE"), 0);
  EXPECT_EQ(offers->length(), CTradingServiceUtils::kMaxQueryOffers);
  EXPECT_EQ(sDestroyRequests.load(), destroysBefore + 1);

  // A query that fits sends no destroy.
  ASSERT_EQ(utils.FindEntries("Toolkit_Syncs", offers.out(), "Host_ID == '17'"), 0);
  EXPECT_EQ(offers->length(), 1u);
  EXPECT_EQ(sDestroyRequests.load(), destroysBefore + 1);
}

TEST_F(RemoteTraderTest, ThreadTimeoutRaisesTimeoutFromALateServant) {
  CPeer peer({std::to_string(kSlowSyncMs)});
  KoSync::KoORBSync_var sync = slowSync(peer);
  KoCORBAUtils::SetORBTimeout(TradingTest::ORB(), kLongTimeoutMs);

  KoCORBAUtils::SetORBTimeoutForCurrentThread(TradingTest::ORB(), kShortTimeoutMs);
  EXPECT_THROW(sync->Sync(), CORBA::TIMEOUT);
  KoCORBAUtils::SetORBTimeoutForCurrentThread(TradingTest::ORB(), kLongTimeoutMs);
  EXPECT_NO_THROW(sync->Sync());

  // A thread that omniORB did not create keeps its own timeout, and other
  // threads are not affected by it.
  EXPECT_EQ(
      timeoutsOnAnotherThread(
          sync, 2,
          [] { KoCORBAUtils::SetORBTimeoutForCurrentThread(TradingTest::ORB(), kShortTimeoutMs); }),
      2);
  EXPECT_NO_THROW(sync->Sync());
}

TEST_F(RemoteTraderTest, OrbTimeoutAppliesToThreadsWithoutTheirOwn) {
  CPeer peer({std::to_string(kSlowSyncMs)});
  KoSync::KoORBSync_var sync = slowSync(peer);

  // The caller's own earlier override is cleared by the ORB-wide setting.
  KoCORBAUtils::SetORBTimeoutForCurrentThread(TradingTest::ORB(), kLongTimeoutMs);
  KoCORBAUtils::SetORBTimeout(TradingTest::ORB(), kShortTimeoutMs);
  EXPECT_THROW(sync->Sync(), CORBA::TIMEOUT);
  EXPECT_EQ(timeoutsOnAnotherThread(sync, 1), 1);

  KoCORBAUtils::SetORBTimeout(TradingTest::ORB(), kLongTimeoutMs);
  EXPECT_NO_THROW(sync->Sync());
  // Out-of-range values are clamped, not refused: 0 becomes 1 ms.
  KoCORBAUtils::SetORBTimeout(TradingTest::ORB(), 0);
  EXPECT_THROW(sync->Sync(), CORBA::TIMEOUT);
  KoCORBAUtils::SetORBTimeout(TradingTest::ORB(), 30000000);
  EXPECT_NO_THROW(sync->Sync());
}

TEST_F(RemoteTraderTest, NilOrbIsLoggedNotThrown) {
  EXPECT_NO_THROW(KoCORBAUtils::SetORBTimeout(CORBA::ORB::_nil(), 100));
  EXPECT_NO_THROW(KoCORBAUtils::SetORBTimeoutForCurrentThread(CORBA::ORB::_nil(), 100));
}

}  // namespace
