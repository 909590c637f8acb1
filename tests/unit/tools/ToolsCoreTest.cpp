// The pieces of the tools that need no trader or group: option parsing into
// the config, property values as text, what `watch` reports between polls and
// the hosts view.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "COfferBrowser.h"
#include "CtlOptions.h"
#include "OfferRecord.h"
#include "OffersOptions.h"
#include "PublishOptions.h"

namespace {

TEST(DiscoveryCtlOptionsTest, ArgumentsLandInTheConfig) {
  using namespace TalixDiscoveryCtl;
  // Options may stand between the words of a command. The two negative numbers are taken as words
  // and not as options, and -- is what allows a text that itself begins with dashes.
  const tCtlParseResult simple = ParseCtlArguments(
      {"--port=4300", "simple", "-5", "--ttl", "4", "-2147483648", "--", "--text--"});
  ASSERT_EQ(simple.outcome, TalixTools::tParseOutcome::kRun) << simple.error;
  EXPECT_EQ(simple.config.command, tCtlCommand::kSimple);
  EXPECT_EQ(simple.config.simpleCommand, -5);
  // The lowest 32-bit value has to come through exactly; its magnitude does not fit a positive
  // int, so parsing the digits first and negating afterwards would overflow.
  EXPECT_EQ(simple.config.simpleValue, INT32_MIN);
  EXPECT_EQ(simple.config.simpleText, "--text--");
  // The port is kept as text in the config, while the ttl is stored as a number.
  EXPECT_EQ(simple.config.port, "4300");
  EXPECT_EQ(simple.config.ttl, 4);
  EXPECT_TRUE(simple.config.address.empty()) << "left to the settings";

  // The same limit for the 64-bit instance, again given as a word that begins with a minus sign.
  const tCtlParseResult ping = ParseCtlArguments({"ping-once", "aa-bb", "-9223372036854775808"});
  ASSERT_EQ(ping.outcome, TalixTools::tParseOutcome::kRun) << ping.error;
  EXPECT_EQ(ping.config.pingHostId, "aa-bb");
  EXPECT_EQ(ping.config.pingInstance, INT64_MIN);

  // The logging command has no request of its own; it becomes a simple command with a fixed
  // number.
  const tCtlParseResult off = ParseCtlArguments({"logging", "off"});
  EXPECT_EQ(off.config.simpleCommand, kSimpleLoggingOff);
}

TEST(OffersOptionsTest, ArgumentsLandInTheConfig) {
  using namespace TalixOffers;
  // The constraint is a single argument although it contains a space, and it must arrive unsplit.
  const tOffersParseResult watch = ParseOffersArguments(
      {"watch", "Talix_Varos", "--interval=250", "--host", "studio-a", "--constraint",
       "exist Offer_ID", "--json", "--ior", "corbaloc::h:1/T"});
  ASSERT_EQ(watch.outcome, TalixTools::tParseOutcome::kRun) << watch.error;
  EXPECT_EQ(watch.config.command, tOffersCommand::kWatch);
  EXPECT_EQ(watch.config.serviceType, "Talix_Varos");
  EXPECT_EQ(watch.config.intervalMs, 250u);
  EXPECT_EQ(watch.config.host, "studio-a");
  EXPECT_EQ(watch.config.constraint, "exist Offer_ID");
  EXPECT_TRUE(watch.config.json);
  // Giving --ior is enough to select the trader source; no other option says where the reference
  // comes from. --host-trader does the same for its own source below.
  EXPECT_EQ(watch.config.source, tTraderSource::kIor);
  EXPECT_EQ(watch.config.timeoutMs, kDefaultCallTimeoutMs);

  const tOffersParseResult host =
      ParseOffersArguments({"list", "--host-trader", "00-11", "--interface", "10.0.0.1"});
  ASSERT_EQ(host.outcome, TalixTools::tParseOutcome::kRun) << host.error;
  EXPECT_EQ(host.config.source, tTraderSource::kHostTrader);
  EXPECT_EQ(host.config.interfaceAddress, "10.0.0.1");
}

TEST(OfferValueTest, PropertyValuesReadAsText) {
  CORBA::Any narrow, wide, number, flag, big, sequence;
  narrow <<= "studio-a";
  // Wide characters hold one code point each, here including one above U+FFFF, and the trailing 0
  // ends the string. As text they become UTF-8: 0xE4 turns into two bytes and 0x1F3B5 into four.
  const CORBA::WChar name[] = {L'K', 0xE4, L'r', L'e', L'n', 0x1F3B5, 0};
  wide <<= name;
  number <<= CORBA::Long(-42);
  // The CORBA mapping lets Boolean share its C++ type with other small types, so an Any needs this
  // wrapper to know that it holds a boolean.
  flag <<= CORBA::Any::from_boolean(true);
  // << binds tighter than <<=, so the shift is done first and the Any receives 2 to the power of
  // 40, or 1099511627776. That is beyond 32 bits, so a narrowed value would be noticed.
  big <<= CORBA::ULongLong(1) << 40;
  CORBA::StringSeq strings;
  sequence <<= strings;
  EXPECT_EQ(TalixOffers::AnyToText(narrow), "studio-a");
  EXPECT_EQ(TalixOffers::AnyToText(wide), "K\xC3\xA4ren\xF0\x9F\x8E\xB5");
  EXPECT_EQ(TalixOffers::AnyToText(number), "-42");
  EXPECT_EQ(TalixOffers::AnyToText(flag), "TRUE");
  EXPECT_EQ(TalixOffers::AnyToText(big), "1099511627776");
  // A value with no simple text form is shown as its kind in angle brackets.
  EXPECT_EQ(TalixOffers::AnyToText(sequence), "<sequence>");
}

TEST(OfferDiffTest, WatchReportsAppearedGoneAndChangedOffers) {
  using namespace TalixOffers;
  tOfferRecord kept{"Talix_Varos", "IOR:01", {{"Host_ID", "aa"}, {"Offer_ID", "1"}}};
  tOfferRecord goes{"Talix_Varos", "IOR:02", {{"Host_ID", "aa"}, {"Offer_ID", "2"}}};
  tOfferRecord before{"Talix_Workstations", "IOR:03", {{"Host", "x"}, {"IP_Address", "1"}}};
  // Both records share type and reference and differ in one property, so this is a changed offer
  // and not a new one.
  tOfferRecord after = before;
  after.properties[1].second = "2";
  tOfferRecord comes{"Node_Observers", "IOR:04", {{"Host_ID", "bb"}}};

  const tOfferDiff diff =
      DiffSnapshots(MakeSnapshot({kept, goes, before}), MakeSnapshot({kept, after, comes}));
  // A change is reported as the old record gone and the new one appeared. With goes that makes two
  // gone, and with comes two appeared, while kept is in neither list.
  ASSERT_EQ(diff.gone.size(), 2u);
  EXPECT_EQ(diff.gone[0].reference, "IOR:02");
  EXPECT_EQ(diff.gone[1].Property("IP_Address"), "1");
  ASSERT_EQ(diff.appeared.size(), 2u);
  // comes is passed after the changed record yet listed before it, so the order does not follow
  // the arguments.
  EXPECT_EQ(diff.appeared[0].type, "Node_Observers");
  EXPECT_EQ(diff.appeared[1].Property("IP_Address"), "2");

  // A dash takes the place of a missing property, here the host's name and the offer id. The local
  // host id is compared without regard to case, so BB matches bb.
  EXPECT_EQ(FormatEventText('+', comes, "BB"), "+ Node_Observers - bb - [local]");
  EXPECT_TRUE(DiffSnapshots(MakeSnapshot({kept}), MakeSnapshot({kept})).appeared.empty());
}

// The service's status file adds, per host, direct or the relay, last heard
// and instance; a file that is not a status file adds nothing.
TEST(OffersHostsTest, StatusFileMarksEachHostDirectOrThroughItsRelay) {
  using namespace TalixOffers;
  const auto offer = [](const char* hostId, const char* host) {
    return tOfferRecord{"Talix_Varos", "IOR:1", {{"Host", host}, {"Host_ID", hostId}}};
  };
  // The third host is the local one, and the status text below has no entry for it.
  std::vector<tHostSummary> hosts =
      SummariseHosts({offer("aa", "studio-a"), offer("bb", "studio-b"), offer("cc", "c")}, "cc");
  TalixTools::tServiceStatus status;
  std::string why;
  // Unknown keys such as "future" are ignored. A host entry with a value of the wrong type, or one
  // that is no object at all, is left out without failing the whole file.
  ASSERT_TRUE(TalixTools::ParseServiceStatus(R"({"schema":1,"future":2,"hosts":[
      {"host_id":"aa","instance":5,"last_heard_age_s":2,"relay":null},
      {"host_id":"bb","instance":7,"last_heard_age_s":3.6,"relay":"10.1.0.10:4244"},
      {"host_id":"xx","instance":"bad"}, 17]})",
                                             status, why))
      << why;
  const std::map<std::string, tHostLink> links = HostLinksOf(status);
  EXPECT_EQ(links.size(), 2u) << "a host never heard has no link";
  AttachHostLinks(hosts, links);
  // The local host comes first and has no link text, because there is no link for it. The age is
  // cut to whole seconds, so 3.6 is shown as 3.
  EXPECT_EQ(FormatHostsText(hosts),
            "c cc Talix_Varos=1 [local]\n"
            "studio-a aa Talix_Varos=1 (direct, heard 2 s ago, instance 5)\n"
            "studio-b bb Talix_Varos=1 (via 10.1.0.10:4244, heard 3 s ago, instance 7)\n");
  // The second argument adds a "link" to every host, null where nothing is known. Without it the
  // key is absent altogether, as checked below, so readers of the plain form see no change.
  const nlohmann::json json = HostsJson(hosts, true);
  EXPECT_TRUE(json["hosts"][0]["link"].is_null());
  EXPECT_EQ(json["hosts"][1]["link"], nlohmann::json::parse(R"({"direct":true,"relay":null,
                                           "last_heard_age_s":2,"instance":5})"));
  EXPECT_EQ(json["hosts"][2]["link"]["relay"], "10.1.0.10:4244");
  EXPECT_FALSE(HostsJson(hosts)["hosts"][1].contains("link"));

  // Rejected are empty text, unfinished JSON, an array at the top level, another schema number and
  // a missing one. The status is new for each text, so hosts left over from an earlier one cannot
  // hide a failure.
  for (const char* text : {"", "{", "[]", R"({"schema":2,"hosts":[]})", R"({"hosts":[]})"}) {
    TalixTools::tServiceStatus none;
    EXPECT_FALSE(TalixTools::ParseServiceStatus(text, none, why)) << text;
    EXPECT_TRUE(none.hosts.empty());
  }
}

TEST(OffersHostsTest, HostsAreCountedPerTypeLocalFirstAndArriveOrDepartAsAWhole) {
  using namespace TalixOffers;
  const auto offer = [](const char* type, const char* ref, const char* hostId, const char* host) {
    tPropertyList properties{{"Host", host}};
    // An empty id leaves the property out instead of storing an empty one, so the record looks
    // like that of a host that publishes no Host_ID.
    if (*hostId) properties.emplace_back("Host_ID", hostId);
    return tOfferRecord{type, ref, properties};
  };
  const tOfferRecord a1 = offer("Talix_Varos", "IOR:1", "aa", "studio-a");
  const tOfferRecord a2 = offer("Talix_Varos", "IOR:2", "aa", "studio-a");
  const tOfferRecord a3 = offer("KoControl_Apps", "IOR:3", "aa", "studio-a");
  const tOfferRecord b1 = offer("Talix_Varos", "IOR:4", "bb", "studio-b");
  const tOfferRecord old = offer("Node_Observers", "IOR:5", "", "legacy");

  // The offers are given out of order on purpose of the check below: studio-b leads because it is
  // local, the others follow by name, and the three offers of aa are gathered into one line with
  // two counts.
  const std::vector<tHostSummary> hosts = SummariseHosts({b1, a1, old, a3, a2}, "BB");
  EXPECT_EQ(FormatHostsText(hosts),
            "studio-b bb Talix_Varos=1 [local]\n"
            "legacy - Node_Observers=1\n"
            "studio-a aa KoControl_Apps=1 Talix_Varos=2\n");
  EXPECT_EQ(HostsJson(hosts)["hosts"][2],
            nlohmann::json::parse(R"({"host":"studio-a","host_id":"aa","local":false,
                                      "offers":{"KoControl_Apps":1,"Talix_Varos":2}})"));

  // One of a host's offers going is no departure; its last one is.
  const tHostDiff some = DiffHosts(hosts, SummariseHosts({b1, a1, old}, "bb"));
  // Only two of the three offers of aa are missing from the second list. The host is still there
  // through a1, so nothing is reported.
  EXPECT_TRUE(some.arrived.empty());
  EXPECT_TRUE(some.departed.empty());
  // bb is new, while legacy and aa both lose their only offer, so one host arrives and two depart.
  const tHostDiff change = DiffHosts(SummariseHosts({a1, old}, "bb"), SummariseHosts({b1}, "bb"));
  ASSERT_EQ(change.arrived.size(), 1u);
  EXPECT_EQ(FormatHostEventText('+', change.arrived[0]), "+ bb studio-b [local]");
  ASSERT_EQ(change.departed.size(), 2u);
  EXPECT_EQ(FormatHostEventText('-', change.departed[1]), "- aa studio-a");
  // In JSON a host without an id has an empty string, where the text form shows a dash.
  EXPECT_EQ(HostEventJson('-', change.departed[0]),
            nlohmann::json::parse(R"({"event":"-","host":"legacy","host_id":"","local":false})"));

  const tOffersParseResult watch = ParseOffersArguments({"watch", "--hosts"});
  ASSERT_EQ(watch.outcome, TalixTools::tParseOutcome::kRun) << watch.error;
  EXPECT_TRUE(watch.config.watchHosts);
  EXPECT_EQ(ParseOffersArguments({"hosts", "--json"}).config.command, tOffersCommand::kHosts);
  // --hosts belongs to watch and is refused for list. The hosts command covers all types, so it
  // accepts no service type.
  for (const std::vector<std::string>& wrong :
       {std::vector<std::string>{"list", "--hosts"}, {"hosts", "Talix_Varos"}})
    EXPECT_EQ(ParseOffersArguments(wrong).outcome, TalixTools::tParseOutcome::kUsageError)
        << wrong[0] << ' ' << wrong[1];
}

TEST(PublishOptionsTest, TypePropertiesAndTtlLandInTheConfigAndFaultsAreUsageErrors) {
  using namespace TalixPublish;
  // A property is split at its first = only, so the value "Desk = 1" keeps its own. Nothing after
  // the = is a valid empty value, and options may stand between the properties.
  const tPublishParseResult run = ParsePublishArguments(
      {"Talix_Varos", "User_Assigned_Name=Desk = 1", "--ttl", "30", "Empty=", "--timeout=900"});
  ASSERT_EQ(run.outcome, TalixTools::tParseOutcome::kRun) << run.error;
  EXPECT_EQ(run.config.serviceType, "Talix_Varos");
  using tProps = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(run.config.properties, (tProps{{"User_Assigned_Name", "Desk = 1"}, {"Empty", ""}}));
  EXPECT_EQ(run.config.ttlSeconds, 30u);
  EXPECT_EQ(run.config.timeoutMs, 900u);
  // After -- the first word is still the type and the rest are properties, even when they begin
  // with dashes. The name of this property is therefore "--k".
  EXPECT_EQ(ParsePublishArguments({"--", "-odd-", "--k=v"}).config.properties,
            (tProps{{"--k", "v"}}));
  EXPECT_EQ(ParsePublishArguments({"X", "--help"}).outcome, TalixTools::tParseOutcome::kHelp);

  // A property cannot stand in for the missing type, and each property needs both a name and an =.
  // Host, Host_ID and Offer_ID may not be set by the caller, no name may be given twice, and a ttl
  // of 0 or 86401 is out of range.
  const std::vector<std::vector<std::string>> wrong = {
      {},
      {"A=b"},
      {"Talix_Varos", "novalue"},
      {"Talix_Varos", "=v"},
      {"Talix_Varos", "Host_ID=aa"},
      {"Talix_Varos", "Offer_ID=1"},
      {"Talix_Varos", "Host=x"},
      {"Talix_Varos", "K=1", "K=2"},
      {"Talix_Varos", "--ttl", "0"},
      {"Talix_Varos", "--ttl", "86401"},
      {"Talix_Varos", "--ttl"},
      {"Talix_Varos", "--json"},
  };
  for (const auto& args : wrong) {
    const tPublishParseResult result = ParsePublishArguments(args);
    EXPECT_EQ(result.outcome, TalixTools::tParseOutcome::kUsageError)
        << testing::PrintToString(args);
    EXPECT_FALSE(result.error.empty());
  }
}

}  // namespace
