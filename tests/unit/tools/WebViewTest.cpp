// talix-web's parts without the network: its options, the status file, the
// view's bounds and rules, the hosts table it merges and the escaping of
// every text on the page.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CNetworkView.h"
#include "CWebServer.h"
#include "PageRender.h"
#include "StatusFiles.h"
#include "WebOptions.h"

namespace {

using namespace TalixWeb;

// Fills a record by hand with the four properties the host merge and the page work on. The
// assigned name holds double quotes and a tag in each record made here, so a page rendered from
// these offers has markup to escape even when the caller passes plain values.
TalixOffers::tOfferRecord offer(const std::string& type, const std::string& hostId,
                                const std::string& host, const std::string& offerId) {
  TalixOffers::tOfferRecord record;
  record.type = type;
  record.reference = "IOR:00";
  record.properties = {{"Host_ID", hostId},
                       {"Host", host},
                       {"Offer_ID", offerId},
                       {"User_Assigned_Name", "desk \"<i>1</i>\""}};
  return record;
}

// Of the four entries under hosts only the first two carry a host_id; the third lacks one and the
// fourth is a plain string, so a parse yields two hosts. The key "later" is unknown to the parser
// and must survive in the raw document. written_unix is the base from which the merge test ages
// last_heard_age_s.
const char* const kStatus = R"({
  "schema": 1, "written_unix": 1000.0, "pid": 7, "state": "serving", "generation": 2,
  "host_id": "00-00-00-00-00-01", "host_name": "studio-a", "address": "10.0.0.1",
  "link": "eth0", "instance": 4, "own_ping_heard_age_s": null, "later": {"x": 1},
  "hosts": [
    {"host_id": "00-00-00-00-00-02", "instance": 9, "replicated": false,
     "last_heard_age_s": 2.0, "source": "10.0.0.2", "relay": null, "trader": "10.0.0.2:1"},
    {"host_id": "00-00-00-00-00-03", "instance": 1, "replicated": true,
     "last_heard_age_s": 1.0, "source": "10.1.0.10", "relay": "10.1.0.10:4244"},
    {"instance": 3},
    "not an object"
  ]})";

// The rows fix the defaults and the edges: an address without a port takes 8642, port 0 is legal,
// 65536 is one past the 16-bit range, and a host name is refused because the listen address must
// be numeric. Both "--listen value" and "--listen=value" are accepted.
TEST(WebOptions, ParsesListenAndInterfaceAndRefusesTheRest) {
  struct tCase {
    std::vector<std::string> args;
    bool ok;
    std::string address;
    int port;
  } cases[] = {
      {{}, true, "127.0.0.1", 8642},
      {{"--listen", "0.0.0.0:80"}, true, "0.0.0.0", 80},
      {{"--listen=10.1.2.3"}, true, "10.1.2.3", 8642},
      {{"--listen", "127.0.0.1:0"}, true, "127.0.0.1", 0},
      {{"--listen", "localhost:80"}, false, "", 0},
      {{"--listen", "1.2.3.4:65536"}, false, "", 0},
      {{"--listen", "1.2.3.4:"}, false, "", 0},
      {{"--listen"}, false, "", 0},
      {{"--interface", "nope"}, false, "", 0},
      {{"--verbose"}, false, "", 0},
  };
  for (const tCase& c : cases) {
    const tWebParseResult result = ParseWebArguments(c.args);
    // The first row has no arguments, so args[0] may only be read after the empty check.
    SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args[0]);
    ASSERT_EQ(result.outcome == TalixTools::tParseOutcome::kRun, c.ok) << result.error;
    // Refused rows carry filler for address and port, so only the outcome is compared for them.
    if (!c.ok) continue;
    EXPECT_EQ(result.config.listenAddress, c.address);
    EXPECT_EQ(result.config.port, c.port);
  }
  EXPECT_EQ(ParseWebArguments({"--interface", "10.0.0.5"}).config.interfaceAddress, "10.0.0.5");
}

// The status file as the poller hands it to the view.
tServiceStatusFile statusFile(const char* text) {
  tServiceStatusFile file;
  TalixTools::tServiceStatus status;
  // The record is set only when parsing succeeds; otherwise it stays empty and the parser's
  // message remains in error.
  if (TalixTools::ParseServiceStatus(text, status, file.error)) file.record = std::move(status);
  // Set even when the text is refused, because a file that exists but can't be read differs from
  // no file at all.
  file.present = true;
  return file;
}

TEST(ServiceStatusFile, ReadsKnownFieldsKeepsTheRestAndRefusesNonObjects) {
  const tServiceStatusFile file = statusFile(kStatus);
  ASSERT_TRUE(file.record) << file.error;
  const TalixTools::tServiceStatus& status = *file.record;
  EXPECT_EQ(status.hostName, "studio-a");
  EXPECT_EQ(status.generation, 2);
  // A JSON null reads as no value, which must stay distinct from an age of zero seconds.
  EXPECT_FALSE(status.ownPingHeardAgeS);
  ASSERT_EQ(status.hosts.size(), 2u) << "entries without an identifier are skipped";
  // The relay of the first host is null in the text and becomes an empty string, which the page
  // later shows as a direct path.
  EXPECT_EQ(status.hosts[0].relay, "");
  EXPECT_FALSE(status.hosts[0].replicated);
  EXPECT_EQ(status.hosts[1].relay, "10.1.0.10:4244");
  EXPECT_EQ(status.raw["later"]["x"], 1);

  // Covers no text, valid JSON that is an array, an object cut off in the middle, and valid JSON
  // that is null. Each must give an error message and no record.
  for (const char* bad : {"", "[1,2]", "{\"host_id\": ", "null"}) {
    const tServiceStatusFile refused = statusFile(bad);
    EXPECT_FALSE(refused.record) << bad;
    EXPECT_FALSE(refused.error.empty());
  }
}

TEST(NetworkView, DropsBadIdentifiersAndTakesLeavingNoticesOnlyFromTheHostsAddress) {
  CNetworkView view;
  view.NotePing("short", "", 1, "10.0.0.9", "");
  view.NotePing("00-00-00-00-00-02", "10.0.0.2:5", 1, "10.0.0.2", "");
  view.NotePing("00-00-00-00-00-02", "10.0.0.2:5", 1, "10.0.0.2", "");  // no second arrival
  view.NoteLeaving("00-00-00-00-00-02", "10.0.0.66");                   // forged
  // Only the first valid ping leaves a trace in the strip: the repeat refreshes a known host, and
  // the notice from another address changes nothing.
  tViewSnapshot snapshot = view.Snapshot();
  ASSERT_EQ(snapshot.heard.size(), 1u);
  ASSERT_EQ(snapshot.strip.size(), 1u);
  EXPECT_EQ(snapshot.strip[0].kind, tStripEntry::tKind::kArrived);
  // The two drops are the malformed identifier and the leaving notice from 10.0.0.66.
  EXPECT_EQ(view.DroppedPings(), 2u);

  // The same notice from the address the pings came from removes the host and appends a second
  // strip entry after the arrival.
  view.NoteLeaving("00-00-00-00-00-02", "10.0.0.2");
  snapshot = view.Snapshot();
  EXPECT_TRUE(snapshot.heard.empty());
  ASSERT_EQ(snapshot.strip.size(), 2u);
  EXPECT_EQ(snapshot.strip[1].kind, tStripEntry::tKind::kLeft);
}

TEST(NetworkView, HeardHostsAndTheStripStayBounded) {
  CNetworkView view;
  // Seventeen characters of identifier plus the terminating zero.
  char id[18];
  for (unsigned i = 0; i < CNetworkView::kMaxHeardHosts + 10; ++i) {
    // Splits the counter over the last two bytes so that the identifiers stay well formed and
    // distinct: i = 300 is 0x12c and ends in 01-2c.
    std::snprintf(id, sizeof id, "00-00-00-00-%02x-%02x", (i >> 8) & 0xff, i & 0xff);
    view.NotePing(id, "", 1, "10.0.0.2", "");
  }
  for (int i = 0; i < 50; ++i) view.NoteLogRecord({{"text", "x"}});
  const tViewSnapshot snapshot = view.Snapshot();
  EXPECT_EQ(snapshot.heard.size(), CNetworkView::kMaxHeardHosts);
  EXPECT_EQ(snapshot.strip.size(), CNetworkView::kStripEntries);
  // The sequence number counts entries ever added, not those still kept: one arrival for each host
  // accepted, then 50 log records. The ten refused hosts add none.
  EXPECT_EQ(snapshot.strip.back().seq, CNetworkView::kMaxHeardHosts + 50);
  // Once the table is full a new host is dropped and counted; it doesn't push out a known one.
  EXPECT_EQ(view.DroppedPings(), 10u);
}

// Host 01 is the local one from the status file, 02 and 03 are its remote hosts, and 04 is known
// only from its ping. The offers join their rows by Host_ID, which gives four rows with the local
// host in front.
TEST(PageRender, MergesStatusTraderAndHeardHostsLocalFirst) {
  tViewSnapshot view;
  // Three seconds after written_unix, so the 2.0 s in the file for host 02 shows as 5.0 s.
  view.nowUnix = 1003.0;
  view.status = statusFile(kStatus);
  view.traderKnown = true;
  view.offers = {offer("Talix_Varos", "00-00-00-00-00-02", "desk-b", "1"),
                 offer("Talix_Varos", "00-00-00-00-00-02", "desk-b", "2"),
                 offer("Talix_Workstations", "00-00-00-00-00-01", "studio-a", "3")};
  tHeardHost heard;
  heard.hostId = "00-00-00-00-00-04";
  heard.source = "10.0.0.4";
  heard.instance = 6;
  view.heard.emplace_back(heard, 4.0);

  const std::vector<tHostRow> rows = HostRows(view);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_TRUE(rows[0].local);
  EXPECT_EQ(rows[0].path, "this host");
  EXPECT_EQ(rows[0].offers, "Talix_Workstations=1");
  EXPECT_EQ(rows[1].hostId, "00-00-00-00-00-02");
  EXPECT_EQ(rows[1].name, "desk-b");
  // Two offers of one type from the same host collapse into a count.
  EXPECT_EQ(rows[1].offers, "Talix_Varos=2");
  // The suffix comes from "replicated": false in the status entry.
  EXPECT_EQ(rows[1].instance, "9 (copying)");
  EXPECT_EQ(rows[1].lastHeard, "5.0 s ago") << "the file's age plus the time since it was written";
  EXPECT_EQ(rows[2].path, "relay 10.1.0.10:4244");
  EXPECT_EQ(rows[3].address, "10.0.0.4");
  EXPECT_EQ(rows[3].path, "direct");

  // Without a status file this host is the one the tools find, its address
  // and age those of its own pings.
  view.status = tServiceStatusFile();
  view.ownHostId = "00-00-00-00-00-04";
  view.ownHostName = "studio-d";
  const std::vector<tHostRow> alone = HostRows(view);
  // Host 03 was known only through the status file and disappears with it. Hosts 01 and 02 remain
  // through their offers, and 04 moves to the front as the local host.
  ASSERT_EQ(alone.size(), 3u);
  EXPECT_TRUE(alone[0].local);
  EXPECT_EQ(alone[0].name, "studio-d");
  EXPECT_EQ(alone[0].address, "10.0.0.4");
  EXPECT_EQ(alone[0].path, "this host");
}

TEST(PageRender, EveryOutsideTextShowsAsText) {
  // Combines a tag, both kinds of quote, an ampersand, an escape control byte and 0xff, a byte
  // that can't occur in UTF-8. The last two have to vanish from the page, the others have to
  // appear as entities.
  const std::string hostile = "<script>alert('x')</script>&\"\x1b[31m\xff";
  tViewSnapshot view;
  view.status = statusFile(kStatus);
  view.status.record->hostName = hostile;
  view.status.record->hosts[0].relay = hostile;
  view.traderKnown = true;
  view.offers = {offer(hostile, "00-00-00-00-00-02", hostile, hostile)};
  // A property's name comes from outside as much as its value does, so both are tried.
  view.offers[0].properties.emplace_back(hostile, hostile);
  tStripEntry log;
  // The kind is left at its default here, and the entry is rendered from its record fields.
  log.record = {
      {"severity_name", hostile}, {"host", hostile}, {"component", hostile}, {"text", hostile}};
  tStripEntry arrival;
  arrival.kind = tStripEntry::tKind::kArrived;
  arrival.hostId = hostile;
  arrival.detail = hostile;
  view.strip = {log, arrival};

  const std::string page = RenderPage(view);
  EXPECT_EQ(page.find("<script>alert"), std::string::npos);
  EXPECT_EQ(page.find("\x1b"), std::string::npos);
  EXPECT_EQ(page.find("\xff"), std::string::npos);
  EXPECT_EQ(page.find("')</"), std::string::npos);
  // Looks for the escaped form as well, since a page that simply left the text out would satisfy
  // the checks above.
  EXPECT_NE(page.find("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;&quot;"),
            std::string::npos);
  // The only tags are the page's own.
  EXPECT_EQ(page.find("<script"), page.find("<script src=\"/assets/talix-web.js\""));
}

// A numeric address passes with or without a port, and so do localhost and the host's own name,
// alone or with .local. A name or address followed by a further domain is refused, as is a bracket
// that isn't closed or doesn't hold an address.
TEST(WebServerHostHeader, AcceptsAddressesAndOwnNamesOnly) {
  struct tCase {
    const char* host;
    bool accepted;
  } cases[] = {{"", true},
               {"127.0.0.1", true},
               {"10.77.0.1:8642", true},
               {"[::1]:8642", true},
               {"LOCALHOST:8642", true},
               {"studio-a", true},
               {"studio-a.local:8642", true},
               {"studio-a.attacker.example", false},
               {"rebind.attacker.example", false},
               {"127.0.0.1.attacker.example:80", false},
               {"[::1", false},
               {"[nonsense]", false}};
  // The own name is passed in mixed case while the rows use lower case, and LOCALHOST is in
  // capitals, so the comparison must ignore case.
  for (const tCase& c : cases)
    EXPECT_EQ(AcceptableHostHeader(c.host, "Studio-A"), c.accepted) << c.host;
}

}  // namespace
