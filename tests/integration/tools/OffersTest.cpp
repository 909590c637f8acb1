// talix-offers run as a user would against the project's trader, served by
// this process with the system's service types registered and its reference
// in the private preferences, as the discovery service publishes it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <Trader/Trader.h>
#include <nlohmann/json.hpp>

#include "ServingORB.h"
#include "ToolErrors.h"
#include "net/KoPortingHost.h"
#include "platform/CKoRegistry.h"
#include "platform/KoPrefKeys.h"
#include "support/CChildProcess.h"
#include "support/CLocalTrader.h"
#include "support/PrivateConfig.h"
#include "trading/ServiceTypes.h"
#include "trading/TradingServiceUtils.h"

namespace {

using namespace std::chrono_literals;
using TalixTest::CChildProcess;
using TalixTest::RunProgram;
using TalixTest::tRunResult;

// Runs the talix-offers program as a child process and checks its exit status, its text and its
// JSON. The OffersTest fixture builds a trader inside this process and stores its reference in the
// preferences, so the tool finds it without an --ior option; tests put offers in with Export and
// compare what the tool prints with the ids and host names they used. The two tests outside the
// fixture start with no published trader: one points the tool at endpoints that refuse, hang or
// make no sense, the other passes bad arguments.
const std::string kTool = TALIX_OFFERS_PATH;
// Sorts after the empty Host_ID, which fixes the order of the hosts that the listing test expects.
const char* const kRemoteId = "00-11-22-33-44-55";
const char* const kRemoteHost = "studio-b";
const char* const kNamelessHost = "studio-c";  // offers without Host_ID
const auto kEventWait = 10s;                   // bound for one watch line to show

// Splits at newlines and drops whatever follows the last one: "a\nb\n" gives two entries, "a\nb"
// just the first, and empty text none. A row therefore counts only if the tool ended it with a
// newline.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    out.push_back(text.substr(start, end - start));
  return out;
}

// The interface an offer of type implements, from the system's catalogue.
std::string interfaceOf(const char* type) {
  size_t count = 0;
  const KoCORBAUtils::tServiceTypeDef* catalogue = KoCORBAUtils::GetServiceTypeCatalogue(count);
  for (size_t i = 0; i < count; ++i)
    if (std::string(catalogue[i].name) == type) return catalogue[i].interfaceRepositoryId;
  // A type outside the catalogue gets the base object's repository id, so that a reference can
  // still be created for it.
  return "IDL:omg.org/CORBA/Object:1.0";
}

bool oneErrorLine(const tRunResult& result) {
  return ToolTest::IsOneErrorLine(result, "talix-offers");
}

class OffersTest : public ::testing::Test {
 protected:
  // The order is fixed by what each step needs: the private preferences come first because the
  // trader's reference is written to them at the end, the ORB must be serving before the trader is
  // built on it, and the service types must be registered before a test can export an offer of
  // them.
  void SetUp() override {
    TalixTest::UsePrivateConfig(TalixTest::kAllFolders);
    localId = KoPorting::GetLocalHostUniqueID();
    localName = KoPorting::GetLocalHostName();
    root = ToolTest::StartServingORB(orb);

    trader = std::make_unique<TalixTest::CLocalTrader>(orb, root,
                                                       KoCORBAUtils::kDiscoveryTraderOptionCount,
                                                       KoCORBAUtils::kDiscoveryTraderOptions);
    KoCORBAUtils::RegisterServiceTypes(trader->Lookup(), trader->Register());
    utils = std::make_unique<CTradingServiceUtils>(trader->Lookup(), trader->Register());

    CORBA::String_var ior = orb->object_to_string(trader->Lookup());
    ASSERT_EQ(CKoRegistry().AddStringEntry(KoPrefKeys::kTradingServiceIOR, ior.in()), 0);
  }

  // Undoes SetUp in reverse: utils works on the Lookup and Register references of the trader, and
  // the trader was built on orb and its root POA, so the ORB goes last.
  void TearDown() override {
    utils.reset();
    trader.reset();
    orb->destroy();
  }

  // Exports an offer of type as an application does; empty hostId or host
  // leaves that property out. Returns the new offer id.
  std::string Export(const char* type, const std::string& hostId, const std::string& host) {
    // create_reference makes a reference of the right interface without activating a servant. That
    // is enough here, as the tests look at offers and make no calls on the objects behind them.
    CORBA::Object_var object = root->create_reference(interfaceOf(type).c_str());
    CosTrading::PropertySeq properties;
    // Appends one string property by growing the sequence by one; the entries already there are
    // kept.
    const auto add = [&properties](const char* name, const std::string& value) {
      const CORBA::ULong i = properties.length();
      properties.length(i + 1);
      properties[i].name = name;
      properties[i].value <<= value.c_str();
    };
    if (!hostId.empty()) add("Host_ID", hostId);
    if (!host.empty()) add("Host", host);
    // Added to each offer made here, so the listing tests can look for this value whatever the
    // host arguments were.
    add("IP_Address", "10.77.0.9");
    CORBA::String_var id;
    // A fatal ASSERT cannot be used in a function that returns a value, so a failed export is
    // recorded and the test goes on, possibly with an empty id.
    EXPECT_EQ(utils->CreateEntry(type, object, properties, false, &id), 0);
    // The holder may still be null if no id was set, and a std::string must not be built from a
    // null pointer.
    return id.in() ? id.in() : "";
  }

  // The three offers of the listing tests: one local, one of another host,
  // one of a host known only by name.
  void ExportThree() {
    localOffer = Export("Talix_Varos", localId, localName);
    remoteOffer = Export("Talix_Workstations", kRemoteId, kRemoteHost);
    namelessOffer = Export("KoControl_Apps", "", kNamelessHost);
  }

  // The (type, Offer_ID) pairs that `list --json` with args shows.
  std::set<std::string> Listed(std::vector<std::string> args) {
    // Puts the global option before the command: {"--host", "nobody"} runs as --json list --host
    // nobody. Other tests write it after the command, so both places are covered.
    args.insert(args.begin(), {"--json", "list"});
    const tRunResult result = RunProgram(kTool, args);
    EXPECT_EQ(result.status, 0) << result.err;
    // Entries have the form type:Host, for example "Talix_Workstations:studio-b"; an offer without
    // a Host property ends in the colon. Being a set, it ignores order and merges offers that
    // share both parts.
    std::set<std::string> shown;
    const nlohmann::json doc = nlohmann::json::parse(result.out);
    for (const auto& host : doc.at("hosts"))
      for (const auto& offer : host.at("offers"))
        shown.insert(offer.at("type").get<std::string>() + ":" +
                     offer.at("properties").value("Host", std::string()));
    return shown;
  }

  std::string localId;
  std::string localName;
  CORBA::ORB_var orb;
  PortableServer::POA_var root;
  std::unique_ptr<TalixTest::CLocalTrader> trader;
  std::unique_ptr<CTradingServiceUtils> utils;
  // Filled by ExportThree; they stay empty in tests that do not call it.
  std::string localOffer, remoteOffer, namelessOffer;
};

TEST_F(OffersTest, TypesShowsTheCatalogueOfTheLocalTrader) {
  const tRunResult text = RunProgram(kTool, {"types"});
  ASSERT_EQ(text.status, 0) << text.err;
  const std::vector<std::string> rows = lines(text.out);
  // Must match the size of the catalogue that SetUp registers; a new service type changes this
  // number and the one in the JSON part below.
  ASSERT_EQ(rows.size(), 7u) << text.out;
  EXPECT_EQ(rows[0], "Firmware_Updates\tIDL:ostrel.com/KoUpdateServer/CUpdateServer:1.0");

  const tRunResult json = RunProgram(kTool, {"types", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  const nlohmann::json doc = nlohmann::json::parse(json.out);
  ASSERT_EQ(doc.at("types").size(), 7u);
  for (const auto& type : doc.at("types")) {
    if (type.at("name") != "Talix_Node_Browsers") continue;
    ASSERT_EQ(type.at("properties").size(), 12u);
    // Index 4 is the fifth property, so the check depends on the order in which the type defines
    // its properties.
    EXPECT_EQ(type.at("properties").at(4).at("name"), "User_Visible_Name");
    EXPECT_EQ(type.at("properties").at(4).at("type"), "wstring");
    EXPECT_EQ(type.at("properties").at(4).at("mode"), "normal");
  }
}

TEST_F(OffersTest, ListGroupsOffersByHostWithTheLocalHostFirstAndMarked) {
  // With an empty identifier Export would leave Host_ID out of the local offer, and the checks on
  // the first host below would have nothing to match.
  ASSERT_FALSE(localId.empty()) << "this host needs an identifier";
  ExportThree();

  const tRunResult json = RunProgram(kTool, {"list", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  const nlohmann::json hosts = nlohmann::json::parse(json.out).at("hosts");
  ASSERT_EQ(hosts.size(), 3u) << json.out;
  EXPECT_EQ(hosts[0].at("host_id"), localId);
  EXPECT_EQ(hosts[0].at("local"), true);
  EXPECT_EQ(hosts[0].at("offers").at(0).at("offer_id"), localOffer);
  EXPECT_EQ(hosts[0].at("offers").at(0).at("properties").at("IP_Address"), "10.77.0.9");
  for (size_t i = 1; i < hosts.size(); ++i) EXPECT_EQ(hosts[i].at("local"), false);
  // The others by Host_ID; a host without one is known by its name.
  EXPECT_EQ(hosts[1].at("host_id"), "");
  EXPECT_EQ(hosts[1].at("host"), kNamelessHost);
  EXPECT_EQ(hosts[2].at("host_id"), kRemoteId);
  EXPECT_EQ(hosts[2].at("offers").at(0).at("type"), "Talix_Workstations");

  const tRunResult text = RunProgram(kTool, {"list"});
  ASSERT_EQ(text.status, 0) << text.err;
  const std::vector<std::string> rows = lines(text.out);
  // Stops the test before rows[0] and rows[1] are read from a listing that is too short.
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[0], "Host_ID " + localId + " (" + localName + ") [local]");
  EXPECT_EQ(rows[1], "  Talix_Varos Offer_ID " + localOffer);
  EXPECT_NE(text.out.find("Host_ID " + std::string(kRemoteId) + " (studio-b)\n"),
            std::string::npos);
  EXPECT_NE(text.out.find("    IP_Address = 10.77.0.9\n"), std::string::npos);
}

TEST_F(OffersTest, AWideStringPropertyReadsAsUtf8) {
  // Built by hand because Export inserts narrow strings, while User_Visible_Name is a wstring.
  CORBA::Object_var object = root->create_reference(interfaceOf("Talix_Node_Browsers").c_str());
  CosTrading::PropertySeq properties;
  properties.length(2);
  properties[0].name = "Host_ID";
  properties[0].value <<= kRemoteId;
  // Numeric codes keep the test independent of the source file's encoding. U+00E9 becomes the two
  // bytes C3 A9 in UTF-8 and U+266B the three bytes E2 99 AB, which is what the JSON must hold.
  const CORBA::WChar name[] = {L'M', 0xE9, L'l', L'o', L' ', 0x266B, 0};
  properties[1].name = "User_Visible_Name";
  properties[1].value <<= name;
  ASSERT_EQ(utils->CreateEntry("Talix_Node_Browsers", object, properties, false), 0);

  const tRunResult json = RunProgram(kTool, {"list", "Talix_Node_Browsers", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  const nlohmann::json offer = nlohmann::json::parse(json.out).at("hosts").at(0).at("offers").at(0);
  EXPECT_EQ(offer.at("properties").at("User_Visible_Name"), "M\xC3\xA9lo \xE2\x99\xAB");
}

// A host that names itself with terminal escape sequences and bytes that are
// not UTF-8: the human forms show them escaped, the JSON forms keep every
// offer.
TEST_F(OffersTest, AHostileHostNeitherDrivesTheTerminalNorEndsTheListing) {
  ExportThree();
  // The literal is split after \x9b because a hex escape takes in all hex digits that follow, so
  // "\x9b31m" would be read as one oversized character. C2 9B is U+009B, a control character that
  // some terminals treat like ESC [, and the final FF can occur nowhere in UTF-8.
  const std::string evil =
      "evil\x1b]0;owned\x07\x1b[2J\n\xc2\x9b"
      "31m\xff";
  const std::string hostileOffer = Export("Talix_Varos", "66-66-66-66-66-66", evil);

  for (const std::vector<std::string>& human :
       {std::vector<std::string>{"list"}, std::vector<std::string>{"hosts"}}) {
    const tRunResult text = RunProgram(kTool, human);
    ASSERT_EQ(text.status, 0) << human[0] << ": " << text.err;
    EXPECT_EQ(text.out.find('\x1b'), std::string::npos) << human[0];
    EXPECT_EQ(text.out.find("\xc2\x9b"), std::string::npos) << human[0];
    EXPECT_NE(text.out.find("evil\\x1b]0;owned\\x07\\x1b[2J\\x0a\\u009b31m\\xff"),
              std::string::npos)
        << human[0] << ": " << text.out;
  }

  const tRunResult json = RunProgram(kTool, {"list", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  std::set<std::string> offerIds;
  // The parser throws on bytes that are not UTF-8, so reaching the comparison already shows that
  // the tool wrote well-formed JSON.
  const nlohmann::json doc = nlohmann::json::parse(json.out);
  for (const auto& host : doc.at("hosts"))
    for (const auto& offer : host.at("offers")) offerIds.insert(offer.at("offer_id"));
  EXPECT_EQ(offerIds,
            (std::set<std::string>{localOffer, remoteOffer, namelessOffer, hostileOffer}));
}

TEST_F(OffersTest, TypeHostAndConstraintSelectOffers) {
  ExportThree();
  // These keys must have the same type:Host form that Listed builds.
  const std::string local = "Talix_Varos:" + localName;
  const std::string remote = std::string("Talix_Workstations:") + kRemoteHost;
  const std::string nameless = std::string("KoControl_Apps:") + kNamelessHost;
  struct tCase {
    std::vector<std::string> args;
    std::set<std::string> expected;
  };
  // An empty expected set still means exit status 0, which Listed checks: a registered type
  // without offers or an unknown host is no error. --host takes an identifier or a name, and
  // "STUDIO-C" finds studio-c regardless of case. "not exist Host_ID" picks the offer exported
  // without one. In the last row both conditions apply: the constraint leaves the local and the
  // remote offer, and --host then keeps the local one.
  const tCase cases[] = {
      {{}, {local, remote, nameless}},
      {{"Talix_Varos"}, {local}},
      {{"Node_Observers"}, {}},
      {{"--host", kRemoteId}, {remote}},
      {{"--host", "STUDIO-C"}, {nameless}},
      {{"--host", "nobody"}, {}},
      {{"--constraint", "Host == 'studio-b'"}, {remote}},
      {{"--constraint", "not exist Host_ID"}, {nameless}},
      {{"--constraint", "exist Host_ID", "--host", localId}, {local}},
  };
  for (const tCase& c : cases) {
    // Names the failing row in the test output, for example [--host][nobody].
    std::string shown;
    for (const auto& arg : c.args) shown += "[" + arg + "]";
    SCOPED_TRACE(shown);
    EXPECT_EQ(Listed(c.args), c.expected);
  }
}

TEST_F(OffersTest, WatchPrintsPlusWhenAnOfferIsExportedAndMinusWhenWithdrawn) {
  // Exported before the watch starts, to show that offers already present are reported with a plus
  // as well.
  const std::string first = Export("Talix_Varos", kRemoteId, kRemoteHost);
  CChildProcess watch(kTool, {"watch", "--interval", "100"});
  std::string line;
  ASSERT_TRUE(watch.ReadLine(line, kEventWait)) << watch.Stderr();
  EXPECT_EQ(line, "+ Talix_Varos " + first + " " + kRemoteId + " " + kRemoteHost);

  // Exported once the first line has been read, so the order of the two plus lines is certain.
  const std::string added = Export("Talix_PX512_Surfaces", localId, localName);
  ASSERT_TRUE(watch.ReadLine(line, kEventWait)) << watch.Stderr();
  EXPECT_EQ(line, "+ Talix_PX512_Surfaces " + added + " " + localId + " " + localName + " [local]");

  trader->Register()->withdraw(added.c_str());
  ASSERT_TRUE(watch.ReadLine(line, kEventWait)) << watch.Stderr();
  // The offer is gone from the trader by now, so the tool has to print the host details it kept
  // from when it saw the offer.
  EXPECT_EQ(line, "- Talix_PX512_Surfaces " + added + " " + localId + " " + localName + " [local]");

  EXPECT_EQ(watch.Finish(SIGTERM, 10s), 0) << watch.Stderr();
  EXPECT_EQ(watch.Stderr(), "");
}

TEST_F(OffersTest, WatchJsonPrintsOneObjectPerEvent) {
  CChildProcess watch(kTool, {"watch", "Firmware_Updates", "--json", "--interval", "100"});
  // No wait for the watch is needed: whether the offer appears before or after its first look, it
  // is reported as one plus event.
  const std::string added = Export("Firmware_Updates", kRemoteId, kRemoteHost);
  std::string line;
  ASSERT_TRUE(watch.ReadLine(line, kEventWait)) << watch.Stderr();
  const nlohmann::json event = nlohmann::json::parse(line);
  EXPECT_EQ(event.at("event"), "+");
  EXPECT_EQ(event.at("type"), "Firmware_Updates");
  EXPECT_EQ(event.at("host_id"), kRemoteId);
  EXPECT_EQ(event.at("local"), false);
  // Firmware_Updates defines no Offer_ID: the offer is still reported.
  EXPECT_EQ(event.at("properties").at("Host"), kRemoteHost);
  EXPECT_EQ(watch.Finish(SIGINT, 10s), 0) << watch.Stderr();
}

TEST_F(OffersTest, TraderFaultsInTheQueryAreReportedOnOneLine) {
  // The comparison lacks its right side. A malformed constraint counts as a usage error with
  // status 2, whereas the unknown type below is a failed query with status 1.
  const tRunResult badConstraint = RunProgram(kTool, {"list", "--constraint", "Host =="});
  EXPECT_EQ(badConstraint.status, 2);
  EXPECT_TRUE(oneErrorLine(badConstraint)) << badConstraint.err;

  const tRunResult unknownType = RunProgram(kTool, {"list", "No_Such_Type"});
  EXPECT_EQ(unknownType.status, 1);
  EXPECT_TRUE(oneErrorLine(unknownType)) << unknownType.err;
}

// A TCP port that accepts connections (in the kernel's backlog) but never
// answers: a trader that hangs.
class CSilentPort {
 public:
  // Reports no error itself: if socket fails, mFd is -1, bind then fails too and ready() stays
  // false, so callers must ask ready() first. SOCK_CLOEXEC keeps the tool started later from
  // inheriting the listening socket.
  explicit CSilentPort(int port) {
    mFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(mFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // accept is not called anywhere: after listen the kernel completes the connection by itself,
    // so the client's request goes out and waits for a reply.
    mReady =
        ::bind(mFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(mFd, 8) == 0;
  }
  ~CSilentPort() { ::close(mFd); }
  bool ready() const { return mReady; }

 private:
  int mFd = -1;
  bool mReady = false;
};

TEST(OffersUnreachableTest, AnUnreachableTraderGivesOneLineAndExit1) {
  TalixTest::UsePrivateConfig(TalixTest::kAllFolders);
  // Must stay alive until the last case has run, and its port must be the one in the --timeout
  // case below.
  CSilentPort silent(46581);
  ASSERT_TRUE(silent.ready());
  struct tCase {
    std::vector<std::string> args;
    std::string mentions;
    int status;
  };
  // The mentions text must appear in the error line, so the message has to tell a refused
  // connection from a timeout. The last row relies on the fresh private preferences holding no
  // trader reference, and expects the message to name the missing key.
  const tCase cases[] = {
      // nothing listens there
      {{"list", "--ior", "corbaloc::127.0.0.1:46580/Trader"}, "TRANSIENT", ToolTest::kExitFailed},
      {{"watch", "--ior", "corbaloc::127.0.0.1:46580/Trader"}, "TRANSIENT", ToolTest::kExitFailed},
      {{"types", "--ior", "corbaloc::127.0.0.1:46580/Trader"}, "TRANSIENT", ToolTest::kExitFailed},
      // connects, never answers: the call timeout ends it
      {{"list", "--timeout", "300", "--ior", "corbaloc::127.0.0.1:46581/Trader"},
       "TIMEOUT",
       ToolTest::kExitFailed},
      // not a reference at all: the user's word is wrong
      {{"list", "--ior", "IOR:nonsense"}, "reference", ToolTest::kExitUsage},
      // no local trader published
      {{"list"}, KoPrefKeys::kTradingServiceIOR, ToolTest::kExitFailed},
  };
  for (const tCase& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.mentions);
    const tRunResult result = RunProgram(kTool, c.args);
    ToolTest::ExpectErrorExit(result, "talix-offers", c.status);
    EXPECT_NE(result.err.find(c.mentions), std::string::npos) << result.err;
  }
}

TEST(OffersUsageTest, BadArgumentsGiveOneLineUsageErrorsAndExit2) {
  TalixTest::UsePrivateConfig(TalixTest::kAllFolders);
  // Each row must be refused while the arguments are examined. Among them are no command at all,
  // an unknown one, types given an operand or a filter, two types for list, --interval outside
  // watch, a word or zero where a positive number belongs, an option without its value, and two
  // ways of naming the trader at once.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"browse"},
      {"types", "Talix_Varos"},
      {"types", "--host", "x"},
      {"list", "A", "B"},
      {"list", "--interval", "10"},
      {"watch", "--interval", "soon"},
      {"list", "--timeout", "0"},
      {"list", "--ior"},
      {"list", "--ior", "IOR:x", "--host-trader", kRemoteId},
      {"list", "--port", "4242"},
      {"list", "--host-trader", kRemoteId, "--interface", "lo"},
      {"list", "--frob"},
  };
  ToolTest::ExpectUsageErrors(kTool, "talix-offers", cases);
  // Help asked for after a command is a success: the text goes to stdout, stderr stays empty and
  // the status is 0.
  const tRunResult help = RunProgram(kTool, {"list", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: talix-offers", 0), 0u);
  EXPECT_EQ(help.err, "");
}

}  // namespace
