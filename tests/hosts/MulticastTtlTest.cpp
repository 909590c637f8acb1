// The multicast time-to-live that a router needs to carry the service's
// datagrams: read from the host's preferences, seen in the IP header of the
// pings and of the log channel as captured on the host's own interface.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "HostsTest.h"
#include "platform/KoPrefKeys.h"

namespace {

const int kCaptureStartTimeoutMs = 20000;
// A ping leaves at once on start and every 7 s; room for a loaded machine.
const int kCaptureTimeoutMs = 30000;
const int kPollMs = 200;

class MulticastTtlTest : public CHostsTest {
 protected:
  MulticastTtlTest() : CHostsTest(kPollMs) {}
  std::vector<std::string> FailureLogs() const override { return {"service", "capture"}; }

  // "<ttl> <udp port>" per datagram the capture has seen so far.
  std::multiset<std::pair<int, int>> Captured() {
    std::multiset<std::pair<int, int>> seen;
    std::istringstream in(mNet->ReadLog("capture"));
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      int ttl = 0, port = 0;
      if (words >> ttl >> port) seen.insert({ttl, port});
    }
    return seen;
  }
};

// The stored text, and the TTL the datagrams must carry: a valid value as it
// is, a bad one as 1 with one log line in the service's own log.
TEST_F(MulticastTtlTest, PingsAndLogChannelLeaveWithTheStoredTTL) {
  const struct {
    const char* stored;
    int ttl;
  } cases[] = {{"5", 5}, {"300", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("Talix/Multicast/TTL ") + c.stored);
    mNet = std::make_unique<CTestNetwork>(1);
    ASSERT_EQ(mNet->Run(0, {TALIX_HOSTS_APP, "pref", KoPrefKeys::kMulticastTTL, c.stored}), 0);
    ASSERT_EQ(mNet->Run(0, {TALIX_HOSTS_APP, "pref", KoPrefKeys::kLoggingNetworkEnabled, "1"}), 0);

    // The capture runs in the host, on its eth0: what leaves the host.
    const pid_t capture = mNet->Start(
        0,
        {"tshark", "-i", "eth0", "-n", "-l", "-f", "udp and (dst port 4242 or dst port 4243)", "-T",
         "fields", "-e", "ip.ttl", "-e", "udp.dstport"},
        "capture");
    ASSERT_GT(capture, 0);
    // tshark announces the open capture on standard error.
    ASSERT_TRUE(WaitUntil(
        [&] { return mNet->ReadLog("capture").find("Capturing on") != std::string::npos; },
        kCaptureStartTimeoutMs))
        << "tshark did not start capturing";

    ASSERT_GT(TalixTest::StartService(*mNet, 0, "service"), 0);
    ASSERT_TRUE(WaitUntil(
        [&] {
          std::set<int> ports;
          for (const auto& seen : Captured()) ports.insert(seen.second);
          return ports.count(4242) && ports.count(4243);
        },
        kCaptureTimeoutMs))
        << "no ping or no log record captured";
    for (const auto& seen : Captured())
      EXPECT_EQ(c.ttl, seen.first) << "datagram to port " << seen.second;

    size_t warnings = 0;
    const std::string log = mNet->ReadLog("service");
    for (size_t at = log.find(KoPrefKeys::kMulticastTTL); at != std::string::npos;
         at = log.find(KoPrefKeys::kMulticastTTL, at + 1))
      ++warnings;
    // Pings and log channel read the setting each; the bad text is told once.
    EXPECT_EQ(c.ttl == 1 ? 1u : 0u, warnings);
    mNet.reset();
  }
}

}  // namespace
