// The pieces of the tools that need no trader or group: option parsing into
// the config, property values as text, and what `watch` reports between polls.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "COfferBrowser.h"
#include "CtlOptions.h"
#include "OfferRecord.h"
#include "OffersOptions.h"

namespace {

TEST(DiscoveryCtlOptionsTest, ArgumentsLandInTheConfig) {
  using namespace TalixDiscoveryCtl;
  const tCtlParseResult simple = ParseCtlArguments(
      {"--port=4300", "simple", "-5", "--ttl", "4", "-2147483648", "--", "--text--"});
  ASSERT_EQ(simple.outcome, tCtlParseResult::eOutcome::kRun) << simple.error;
  EXPECT_EQ(simple.config.command, eCtlCommand::kSimple);
  EXPECT_EQ(simple.config.simpleCommand, -5);
  EXPECT_EQ(simple.config.simpleValue, INT32_MIN);
  EXPECT_EQ(simple.config.simpleText, "--text--");
  EXPECT_EQ(simple.config.port, "4300");
  EXPECT_EQ(simple.config.ttl, 4);
  EXPECT_TRUE(simple.config.address.empty()) << "left to the settings";

  const tCtlParseResult ping = ParseCtlArguments({"ping-once", "aa-bb", "-9223372036854775808"});
  ASSERT_EQ(ping.outcome, tCtlParseResult::eOutcome::kRun) << ping.error;
  EXPECT_EQ(ping.config.pingHostId, "aa-bb");
  EXPECT_EQ(ping.config.pingInstance, INT64_MIN);

  const tCtlParseResult off = ParseCtlArguments({"logging", "off"});
  EXPECT_EQ(off.config.simpleCommand, kSimpleLoggingOff);
}

TEST(OffersOptionsTest, ArgumentsLandInTheConfig) {
  using namespace TalixOffers;
  const tOffersParseResult watch = ParseOffersArguments(
      {"watch", "Talix_Varos", "--interval=250", "--host", "studio-a", "--constraint",
       "exist Offer_ID", "--json", "--ior", "corbaloc::h:1/T"});
  ASSERT_EQ(watch.outcome, tOffersParseResult::eOutcome::kRun) << watch.error;
  EXPECT_EQ(watch.config.command, eOffersCommand::kWatch);
  EXPECT_EQ(watch.config.serviceType, "Talix_Varos");
  EXPECT_EQ(watch.config.intervalMs, 250u);
  EXPECT_EQ(watch.config.host, "studio-a");
  EXPECT_EQ(watch.config.constraint, "exist Offer_ID");
  EXPECT_TRUE(watch.config.json);
  EXPECT_EQ(watch.config.source, eTraderSource::kIor);
  EXPECT_EQ(watch.config.timeoutMs, kDefaultCallTimeoutMs);

  const tOffersParseResult host =
      ParseOffersArguments({"list", "--host-trader", "00-11", "--interface", "10.0.0.1"});
  ASSERT_EQ(host.outcome, tOffersParseResult::eOutcome::kRun) << host.error;
  EXPECT_EQ(host.config.source, eTraderSource::kHostTrader);
  EXPECT_EQ(host.config.interfaceAddress, "10.0.0.1");
}

TEST(OfferValueTest, PropertyValuesReadAsText) {
  CORBA::Any narrow, wide, number, flag, big, sequence;
  narrow <<= "studio-a";
  const CORBA::WChar name[] = {L'K', 0xE4, L'r', L'e', L'n', 0x1F3B5, 0};
  wide <<= name;
  number <<= CORBA::Long(-42);
  flag <<= CORBA::Any::from_boolean(true);
  big <<= CORBA::ULongLong(1) << 40;
  CORBA::StringSeq strings;
  sequence <<= strings;
  EXPECT_EQ(TalixOffers::AnyToText(narrow), "studio-a");
  EXPECT_EQ(TalixOffers::AnyToText(wide), "K\xC3\xA4ren\xF0\x9F\x8E\xB5");
  EXPECT_EQ(TalixOffers::AnyToText(number), "-42");
  EXPECT_EQ(TalixOffers::AnyToText(flag), "TRUE");
  EXPECT_EQ(TalixOffers::AnyToText(big), "1099511627776");
  EXPECT_EQ(TalixOffers::AnyToText(sequence), "<sequence>");
}

TEST(OfferDiffTest, WatchReportsAppearedGoneAndChangedOffers) {
  using namespace TalixOffers;
  tOfferRecord kept{"Talix_Varos", "IOR:01", {{"Host_ID", "aa"}, {"Offer_ID", "1"}}};
  tOfferRecord goes{"Talix_Varos", "IOR:02", {{"Host_ID", "aa"}, {"Offer_ID", "2"}}};
  tOfferRecord before{"Talix_Workstations", "IOR:03", {{"Host", "x"}, {"IP_Address", "1"}}};
  tOfferRecord after = before;
  after.properties[1].second = "2";
  tOfferRecord comes{"Node_Observers", "IOR:04", {{"Host_ID", "bb"}}};

  const tOfferDiff diff =
      DiffSnapshots(MakeSnapshot({kept, goes, before}), MakeSnapshot({kept, after, comes}));
  ASSERT_EQ(diff.gone.size(), 2u);
  EXPECT_EQ(diff.gone[0].reference, "IOR:02");
  EXPECT_EQ(diff.gone[1].Property("IP_Address"), "1");
  ASSERT_EQ(diff.appeared.size(), 2u);
  EXPECT_EQ(diff.appeared[0].type, "Node_Observers");
  EXPECT_EQ(diff.appeared[1].Property("IP_Address"), "2");

  EXPECT_EQ(FormatEventText('+', comes, "BB"), "+ Node_Observers - bb - [local]");
  EXPECT_TRUE(DiffSnapshots(MakeSnapshot({kept}), MakeSnapshot({kept})).appeared.empty());
}

}  // namespace
