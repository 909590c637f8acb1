// talix-discoveryctl run as a user would, its datagrams received by a
// Discovery servant bound to the group in this process (real MIOP on
// loopback). Each test listens on its own port (46500-46519) so that the tests
// run in parallel.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <Miop/MiopCore.h>
#include <Miop/MiopTalix.h>
#include <Talix.hh>

#include "ServingORB.h"
#include "ToolErrors.h"
#include "net/KoNetUtils.h"
#include "net/KoPortingHost.h"
#include "platform/CKoRegistry.h"
#include "platform/KoPrefKeys.h"
#include "support/CChildProcess.h"
#include "support/CRecordingDiscovery.h"
#include "support/PrivateConfig.h"

namespace {

using namespace std::chrono_literals;
using TalixTest::RunProgram;
using TalixTest::tRunResult;

const std::string kTool = TALIX_DISCOVERYCTL_PATH;
const char* const kGroupAddress = "239.255.5.1";
const char* const kLoopback = "127.0.0.1";
const auto kArrival = 5000ms;  // bound for a datagram to arrive on loopback
const auto kQuiet = 300ms;     // how long "nothing more arrives" is watched

using TalixTest::tCall;

// The fields not set by a test keep the defaults of tCall, and the comparison expects those
// defaults too.
tCall callOf(const char* operation) {
  tCall call;
  call.operation = operation;
  return call;
}

// Each test calls Listen() with its own port, runs the tool as a child process and takes the
// recorded calls in order with Next(). The calls arrive through the ORB in this process, so a test
// waits for them with a time limit instead of reading them straight after the tool ends.
class DiscoveryCtlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first so that neither this process nor the tool it starts works with the user's own
    // preferences.
    TalixTest::UsePrivateConfig(TalixTest::kAllFolders);
    root = ToolTest::StartServingORB(orb);
    groupPoa = Miop::CreateGroupPoa(root, "DiscoveryPOA", PortableServer::POAManager::_nil(), true);
    // A new POA manager holds requests back; without activate() the calls would queue and Next()
    // would time out.
    PortableServer::POAManager_var manager = groupPoa->the_POAManager();
    manager->activate();
    Miop::tReceiveOptions options;
    // Must be the interface the tool sends on, which groupOptions() passes as --interface;
    // multicast is joined per interface.
    options.interfaceAddress = kLoopback;
    adapter = std::make_unique<Miop::CGroupAdapter>(orb, options);
    recorder = new TalixTest::CRecordingDiscovery(orb, calls);
  }

  void TearDown() override {
    // The adapter works on the ORB, so it is shut down while the ORB still exists.
    adapter->shutdown();
    orb->destroy();
  }

  // Binds the recorder to the group kGroupAddress:port.
  void Listen(int port) {
    const std::string url = "corbaloc:miop:1.0@1.0-TalixDiscovery-1/" + std::string(kGroupAddress) +
                            ":" + std::to_string(port);
    Talix::Discovery_var group = Miop::ResolveGroup<Talix::Discovery>(orb, url.c_str());
    // The servant is activated under an id made for the group reference, which ties requests sent
    // to that group to the recorder.
    PortableServer::ObjectId_var id = adapter->create_id_for_reference(group);
    adapter->activate_object_with_id(groupPoa, id.in(), recorder.in());
  }

  static std::vector<std::string> groupOptions(int port) {
    return {"--address", kGroupAddress, "--port", std::to_string(port), "--interface", kLoopback};
  }

  // Runs the tool on the group of port with command (and its words); true,
  // with the call the recorder got, when the tool succeeded and the call came.
  ::testing::AssertionResult SendAndReceive(int port, const std::vector<std::string>& command,
                                            tCall& got) {
    std::vector<std::string> args = groupOptions(port);
    args.insert(args.end(), command.begin(), command.end());
    const tRunResult result = RunProgram(kTool, args);
    if (result.status != 0)
      return ::testing::AssertionFailure() << "status " << result.status << ": " << result.err;
    // Exit status 0 tells only that the tool sent its datagram. UDP confirms no delivery, so the
    // arrival is checked on its own.
    if (!Next(got, kArrival)) return ::testing::AssertionFailure() << "no call arrived";
    return ::testing::AssertionSuccess();
  }

  CORBA::ORB_var orb;
  PortableServer::POA_var root;
  PortableServer::POA_var groupPoa;
  std::unique_ptr<Miop::CGroupAdapter> adapter;
  // Declared before recorder, which was built with a reference to it, so that it is destroyed
  // after the fixture lets go of the servant.
  TalixTest::CRecorder calls;
  PortableServer::Servant_var<TalixTest::CRecordingDiscovery> recorder;
  std::size_t seen = 0;  // calls handed out by Next

  // The next call that reached the recorder, waiting at most timeout; false when none came.
  bool Next(tCall& call, std::chrono::milliseconds timeout) {
    // seen is the position of the next call to hand out. It moves only on success, so a wait that
    // timed out skips nothing.
    if (!calls.Next(seen, call, timeout)) return false;
    ++seen;
    return true;
  }
};

TEST_F(DiscoveryCtlTest, EachCommandArrivesAsItsOperationWithItsArguments) {
  const int port = 46500;
  Listen(port);
  const std::string trader = "corbaloc::127.0.0.1:46599/Trader";
  struct tCase {
    std::vector<std::string> words;
    tCall expected;
  };
  // logging has no operation of its own: on and off travel as GenericSimpleMethod with number 1
  // and 2.
  tCall logOn = callOf("GenericSimpleMethod");
  logOn.number = 1;
  tCall logOff = callOf("GenericSimpleMethod");
  logOff.number = 2;
  tCall simple = callOf("GenericSimpleMethod");
  simple.number = 7;
  simple.value = -3;
  simple.text = "hello world";
  tCall ping = callOf("Ping");
  ping.text = "00-1c-42-aa-bb-cc";  // the host id
  // This is 1250999896491, the decimal word in the ping-once case below. Cut to 32 bits it would
  // arrive as 0x456789ab.
  ping.number = 0x123456789abLL;    // the instance: needs more than 32 bits
  // The text itself does not matter, since the loop compares only whether lookupIor is empty.
  ping.lookupIor = "x";             // non-nil
  const tCase cases[] = {
      {{"rebuild"}, callOf("RebuildDatabase")},
      {{"restart"}, callOf("ForceShutdown")},
      {{"logging", "on"}, logOn},
      {{"logging", "off"}, logOff},
      {{"simple", "7", "-3", "hello world"}, simple},
      {{"ping-once", "00-1c-42-aa-bb-cc", "1250999896491", "--trader", trader}, ping},
  };
  // Each call is awaited before the next command runs, so the order of the datagrams is certain
  // and one lost call cannot be mistaken for another.
  for (const tCase& c : cases) {
    std::vector<std::string> args = groupOptions(port);
    args.insert(args.end(), c.words.begin(), c.words.end());
    const tRunResult result = RunProgram(kTool, args);
    SCOPED_TRACE(c.words[0]);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "sent " + c.expected.operation +
                              " to 239.255.5.1:" + std::to_string(port) + " via 127.0.0.1\n");
    tCall got;
    ASSERT_TRUE(Next(got, kArrival));
    EXPECT_EQ(got.operation, c.expected.operation);
    EXPECT_EQ(got.number, c.expected.number);
    EXPECT_EQ(got.value, c.expected.value);
    EXPECT_EQ(got.text, c.expected.text);
    EXPECT_EQ(got.lookupIor.empty(), c.expected.lookupIor.empty());
  }
  tCall extra;
  // The loop has taken one call for each command; a further one within 300 ms would be a
  // duplicate.
  EXPECT_FALSE(Next(extra, kQuiet)) << "one command, one datagram";
}

TEST_F(DiscoveryCtlTest, GroupAndInterfaceComeFromThePreferences) {
  const int port = 46501;
  Listen(port);
  // Stored by this process and read by the tool from the same private preferences. The command
  // line below names no group, port or interface, so the call can arrive only if the tool uses
  // these entries.
  KoNetUtils::SetMulticastAddrDiscovery(kGroupAddress);
  KoNetUtils::SetMulticastAddrDiscoveryPort(std::to_string(port));
  ASSERT_EQ(CKoRegistry().AddStringEntry(KoPrefKeys::kDiscoveryIPAddressOnTalixSubNet, kLoopback),
            0);

  const tRunResult result = RunProgram(kTool, {"-q", "logging", "on"});
  ASSERT_EQ(result.status, 0) << result.err;
  // Without -q the tool would print its "sent ..." line here.
  EXPECT_EQ(result.out, "") << "--quiet prints nothing";
  tCall got;
  ASSERT_TRUE(Next(got, kArrival));
  EXPECT_EQ(got.operation, "GenericSimpleMethod");
  EXPECT_EQ(got.number, 1);
}

TEST_F(DiscoveryCtlTest, OptionsOverrideThePreferences) {
  const int port = 46502;
  Listen(port);
  // The stored settings name a group nobody here listens to.
  KoNetUtils::SetMulticastAddrDiscovery("239.255.5.9");
  // Group and port both differ from the ones listened to, so using either stored value would lose
  // the call and end in "no call arrived" after 5 s. The stored interface equals the option, so
  // this test does not tell which of those two was used.
  KoNetUtils::SetMulticastAddrDiscoveryPort("46519");
  ASSERT_EQ(CKoRegistry().AddStringEntry(KoPrefKeys::kDiscoveryIPAddressOnTalixSubNet, kLoopback),
            0);

  tCall got;
  ASSERT_TRUE(SendAndReceive(port, {"rebuild"}, got));
  EXPECT_EQ(got.operation, "RebuildDatabase");
}

TEST_F(DiscoveryCtlTest, PingOnceAnnouncesThisHostAndTheLocalTrader) {
  const int port = 46503;
  Listen(port);
  const std::string trader = "corbaloc::127.0.0.1:46598/Trader";
  // With no --trader on the command line, the reference in the ping has to come from this entry.
  ASSERT_EQ(CKoRegistry().AddStringEntry(KoPrefKeys::kTradingServiceIOR, trader), 0);

  tCall got;
  ASSERT_TRUE(SendAndReceive(port, {"ping-once"}, got));
  EXPECT_EQ(got.operation, "Ping");
  // The tool runs on the same host, so the id worked out in this process is the one it must send.
  EXPECT_EQ(got.text, KoPorting::GetLocalHostUniqueID());
  // An instance left out of the command is sent as 0.
  EXPECT_EQ(got.number, 0);
  EXPECT_FALSE(got.lookupIor.empty());
}

TEST(DiscoveryCtlUsageTest, BadArgumentsGiveOneLineUsageErrorsAndExit2) {
  TalixTest::UsePrivateConfig(TalixTest::kAllFolders);
  // Several values lie just outside their range: 2147483648 is one more than a signed 32-bit
  // number holds, 65536 one more than the highest port, 256 one more than the highest TTL. Others
  // are a missing or surplus word, a number with trailing letters (12abc) and an option without
  // its value. In the last case the other options are well formed, which leaves the trader text as
  // the only error.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"rebuild", "now"},
      {"logging"},
      {"logging", "maybe"},
      {"simple", "1"},
      {"simple", "x", "2"},
      {"simple", "1", "2147483648"},
      {"simple", "1", "2", "text", "more"},
      {"ping-once", "00-1c-42-aa-bb-cc", "12abc"},
      {"--port", "0", "rebuild"},
      {"--port", "65536", "rebuild"},
      {"--address", "239.255.5", "rebuild"},
      {"--interface", "eth0", "rebuild"},
      {"--ttl", "256", "rebuild"},
      {"--trader", "IOR:00", "rebuild"},
      {"--bogus", "rebuild"},
      {"rebuild", "--port"},
      {"ping-once", "--trader", "not a reference", "--address", "239.255.5.1", "--port", "46519",
       "--interface", "127.0.0.1"},
  };
  ToolTest::ExpectUsageErrors(kTool, "talix-discoveryctl", cases);
}

TEST(DiscoveryCtlUsageTest, HelpGoesToStdoutAndExits0) {
  for (const char* flag : {"--help", "-h"}) {
    // The flag follows a complete command, so help must win over sending.
    const tRunResult result = RunProgram(kTool, {"rebuild", flag});
    EXPECT_EQ(result.status, 0);
    // rfind with position 0 can match only at the start, so this checks that the output begins
    // with the usage text.
    EXPECT_EQ(result.out.rfind("Usage: talix-discoveryctl", 0), 0u);
    EXPECT_NE(result.out.find("ping-once"), std::string::npos);
    EXPECT_EQ(result.err, "");
  }
}

TEST(DiscoveryCtlUsageTest, AnUnusableStoredGroupIsAFailedSend) {
  TalixTest::UsePrivateConfig(TalixTest::kAllFolders);
  // The command line is correct here and only the stored address is bad, so the status is 1. A bad
  // address given with --address is a usage error with status 2, as in the cases above.
  KoNetUtils::SetMulticastAddrDiscovery("not-an-address");
  const tRunResult result = RunProgram(kTool, {"rebuild"});
  EXPECT_EQ(result.status, 1);
  // The message must quote the stored value, which shows the user which setting to correct.
  EXPECT_NE(result.err.find("not-an-address"), std::string::npos) << result.err;
}

}  // namespace
