// The trading helpers against the standalone trading service talix-trader in its own
// process, found the way client applications find the local trader: through
// the preference "TradingService/IOR".
#include "TradingTestSupport.h"
#include "support/CProbe.h"
#include "support/PrivateConfig.h"

#include "platform/CKoRegistry.h"
#include "platform/KoPrefKeys.h"
#include "trading/KoCORBAUtils.h"
#include "trading/ServiceTypes.h"
#include "trading/TradingServiceUtils.h"

#include <KoSync.hh>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Runs the client helpers against a real talix-trader child, first with the trader alive and then
// after it has been killed. For each test the fixture starts a fresh trader, reads its IOR from
// the child's output and stores it in the preference where the helpers look it up, so this must
// happen before a CTradingServiceUtils is built. It also activates a local probe object to offer.
// Outcomes are judged by return codes and by the captured log, because the helpers report CORBA
// failures there instead of throwing.
constexpr int kOK = CTradingServiceUtils::kSuccess;
constexpr int kFail = CTradingServiceUtils::kFailure;
constexpr const char* kType = "Toolkit_Probes";

class TalixTraderProcessTest : public ::testing::Test {
 protected:
  // Has to come before SetUp writes the trader's IOR, so that the entry lands in the tests'
  // private configuration.
  static void SetUpTestSuite() { TalixTest::UsePrivateConfig(TalixTest::kConfigHome); }

  void SetUp() override {
    // Capture starts first so that log lines from the later steps are not missed.
    mLog.Start();
    mTrader = std::make_unique<TalixTest::CChildProcess>(
        TALIX_TRADER_PATH,
        std::vector<std::string>{"--endpoint", "giop:tcp:127.0.0.1:", "-TSthreadsafe",
                                 "-TSconformance", "standalone", "-TSmax_return_card", "128"},
        TradingTest::HelperOptions());
    std::string ior;
    // The first line the trader prints is its IOR. Reading it also waits until the trader has got
    // that far.
    ASSERT_TRUE(mTrader->ReadLine(ior));
    ASSERT_EQ(ior.rfind("IOR:", 0), 0u) << ior;
    CKoRegistry registry;
    registry.AddStringEntry(KoPrefKeys::kTradingServiceIOR, ior);

    // The Servant_var takes over the reference that new created; activation gives the POA one of
    // its own.
    mProbeServant = new TalixTest::CProbe;
    PortableServer::ObjectId_var id = TradingTest::RootPOA()->activate_object(mProbeServant);
    mProbe = TradingTest::RootPOA()->id_to_reference(id);
  }

  // The POA is shared by the tests of this process, so the probe is deactivated here. That drops
  // the POA's reference, and mProbeServant releases the last one with the fixture.
  void TearDown() override {
    PortableServer::ObjectId_var id = TradingTest::RootPOA()->servant_to_id(mProbeServant);
    TradingTest::RootPOA()->deactivate_object(id);
  }

  TradingTest::CLogCapture mLog;
  std::unique_ptr<TalixTest::CChildProcess> mTrader;
  PortableServer::Servant_var<TalixTest::CProbe> mProbeServant;
  CORBA::Object_var mProbe;
};

TEST_F(TalixTraderProcessTest, ClientFindsRegistersExportsAndWithdraws) {
  KoCORBAUtils::RegisterServiceTypes(TradingTest::ORB());
  // One line is logged for each of the 7 standard types. With the type added below, GetTypes must
  // then list 8.
  EXPECT_EQ(mLog.WaitFor("Successfully registered service: ", 7), 7);

  CTradingServiceUtils utils(TradingTest::ORB(), 2500);
  ASSERT_TRUE(utils.IsValid());
  CosTradingRepos::ServiceTypeRepository::PropStructSeq props;
  props.length(2);
  props[0].name = CORBA::string_dup("Host_ID");
  props[1].name = CORBA::string_dup("Offer_ID");
  for (CORBA::ULong i = 0; i < 2; ++i) {
    props[i].value_type = CORBA::TypeCode::_duplicate(CORBA::_tc_string);
    props[i].mode = CosTradingRepos::ServiceTypeRepository::PROP_NORMAL;
  }
  utils.RegisterServiceType(kType, "IDL:ostrel.com/KoSync/KoORBSync:1.0", props);
  std::vector<std::string> types;
  utils.GetTypes(types);
  EXPECT_EQ(types.size(), 8u);

  // Quote and backslash are special inside a constraint string. Without escaping, a'b would end
  // the literal early, and a\'b would be read as a'b and find the wrong offer. Each of the four
  // values must match only itself.
  const std::vector<std::string> hosts = {"a'b", "a\\'b", "a\\b", "ab"};
  std::vector<std::string> ids;
  for (const std::string& host : hosts) {
    CosTrading::PropertySeq properties;
    properties.length(1);
    properties[0].name = CORBA::string_dup("Host_ID");
    properties[0].value <<= host.c_str();
    CORBA::String_var id;
    ASSERT_EQ(utils.CreateEntry(kType, mProbe, properties, true, &id), kOK) << host;
    ids.emplace_back(id.in());
  }
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    const std::string constraint = "Host_ID == " + KoCORBAUtils::QuoteConstraintString(hosts[i]);
    CosTrading::OfferSeq_var offers;
    ASSERT_EQ(utils.FindEntries(kType, offers.out(), constraint.c_str()), kOK);
    ASSERT_EQ(offers->length(), 1u) << constraint;
    // Extraction from the Any does not copy: offerId points into offers and is valid only while
    // offers lives.
    const char* offerId = nullptr;
    // Only Host_ID was passed to CreateEntry, so the second property is the added Offer_ID. It is
    // searched for by name, as the order is not assumed.
    ASSERT_EQ(offers[0].properties.length(), 2u);
    for (CORBA::ULong p = 0; p < 2; ++p) {
      if (std::string(offers[0].properties[p].name.in()) == "Offer_ID") {
        offers[0].properties[p].value >>= offerId;
      }
    }
    ASSERT_NE(offerId, nullptr);
    EXPECT_EQ(ids[i], offerId);
  }
  // Only the offer for a'b may go; the similar a\'b has to stay, which leaves 3 of the 4.
  ASSERT_EQ(utils.RemoveAllEntries(
                kType, ("Host_ID == " + KoCORBAUtils::QuoteConstraintString("a'b")).c_str(), true),
            kOK);
  CosTrading::OfferSeq_var rest;
  ASSERT_EQ(utils.FindEntries(kType, rest.out(), "TRUE"), kOK);
  EXPECT_EQ(rest->length(), 3u);
}

TEST_F(TalixTraderProcessTest, TraderThatIsGoneGivesFailuresNotExceptions) {
  KoCORBAUtils::RegisterServiceTypes(TradingTest::ORB());
  CTradingServiceUtils utils(TradingTest::ORB(), 2500);
  ASSERT_TRUE(utils.IsValid());
  // Killed only after utils has become valid, so its calls go through references to a process that
  // no longer exists.
  mTrader->Kill();

  // The connection was open when the trader died: the first call may see it
  // fail (COMM_FAILURE) before later ones find nobody listening (TRANSIENT).
  auto failures = [this](const std::string& subjectAndTag) {
    // Waits until the line has reached the log, then counts both exception names. The sum must be
    // 1 whichever was raised, so a call that logs its failure twice is caught too.
    mLog.WaitFor(subjectAndTag);
    return mLog.Count("CORBA exception: TRANSIENT " + subjectAndTag) +
           mLog.Count("CORBA exception: COMM_FAILURE " + subjectAndTag);
  };
  CosTrading::OfferSeq_var offers;
  EXPECT_EQ(utils.FindEntries("Talix_Varos", offers.out(), "TRUE"), kFail);
  EXPECT_EQ(failures("(Talix_Varos), during FindEntries"), 1);
  EXPECT_EQ(utils.RemoveAllEntries("Talix_Varos", "TRUE", true), kFail);
  EXPECT_EQ(failures("(Talix_Varos), during RemoveAllEntries"), 1);
  // The stale entry shows that a failed GetTypes empties the caller's vector instead of leaving
  // old names in it.
  std::vector<std::string> types{"stale"};
  utils.GetTypes(types);
  EXPECT_TRUE(types.empty());
  EXPECT_EQ(failures("(), while getting service categories"), 1);

  // A new client finds nothing to talk to and stays invalid.
  CTradingServiceUtils late(TradingTest::ORB(), 2500);
  // The preference still holds the dead trader's IOR, so the lookup fails at construction, which
  // shows in IsValid and in one log line.
  EXPECT_FALSE(late.IsValid());
  EXPECT_EQ(mLog.WaitFor("Could not get TRADING SERVICE interface(s)"), 1);
}

}  // namespace
