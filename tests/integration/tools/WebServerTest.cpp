// talix-web in its own process against fixture files of the service (status
// and metrics), pings and leaving notices sent on a loopback group, and
// clients on raw sockets: what it serves, that every network text stays
// text, and that malformed, oversized, slow and surplus requests are refused
// while the server keeps serving.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <omniORB4/CORBA.h>
#include <nlohmann/json.hpp>

#include <Miop/MiopCore.h>
#include <Miop/MiopTalix.h>
#include <Talix.hh>

#include "net/KoNetUtils.h"
#include "platform/CKoRegistry.h"
#include "platform/KoPrefKeys.h"
#include "support/CChildProcess.h"
#include "support/PrivateConfig.h"
#include "support/WaitUntil.h"

namespace {

using namespace std::chrono_literals;
using TalixTest::CChildProcess;

// Groups of this test only, on loopback.
constexpr const char* kDiscoveryGroup = "239.255.5.60";
constexpr int kDiscoveryPort = 46560;
constexpr const char* kLoggerGroup = "239.255.5.61";
constexpr int kLoggerPort = 46561;
// Event streams the server allows at once (CWebServer::kMaxEventStreams).
constexpr int kMaxStreams = 8;
// A stalled request is cut off after the server's read timeout (5 s).
constexpr auto kStallCutOff = 12s;

// A host identifier in the services' form that is markup.
const std::string kMarkupHostId = "<b>-a-b-c-d-</b>x";

// Made before anything reads the preferences or the runtime folder.
TalixTest::CPrivateConfig gFolders(TalixTest::kConfigHome | TalixTest::kRuntimeDir);

// Builds the service's status file with one linked host. The name goes in unescaped, so a test can
// pass markup, and future_field stands for a key the server has no special knowledge of.
std::string statusText(const std::string& hostName) {
  nlohmann::json status = {{"schema", 1},
                           {"written_unix", 1766022000.0},
                           {"pid", 4242},
                           {"state", "serving"},
                           {"generation", 3},
                           {"host_id", "00-1b-63-aa-bb-cc"},
                           {"host_name", hostName},
                           {"address", "10.0.0.1"},
                           {"link", "eth0"},
                           {"instance", 17},
                           {"own_ping_heard_age_s", 1.5},
                           {"future_field", {1, 2}},
                           {"hosts",
                            {{{"host_id", "00-1b-63-11-22-33"},
                              {"instance", 5},
                              {"replicated", true},
                              {"last_heard_age_s", 2.1},
                              {"source", "10.0.0.2"},
                              {"relay", "10.1.0.10:4244"},
                              {"trader", "10.0.0.2:2809"}}}}};
  return status.dump();
}

// Renaming a finished temporary file replaces the old one in one step, so the server reads either
// the old or the new text and not a half-written one. The unnamed ofstream is destroyed at the end
// of its statement, which flushes and closes the file before the rename.
void writeFile(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".tmp";
  std::ofstream(temporary) << text;
  ASSERT_EQ(std::rename(temporary.c_str(), path.c_str()), 0) << path;
}

// One client connection on a raw socket.
class CRawClient {
 public:
  explicit CRawClient(int port) : mFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    mConnected = connect(mFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~CRawClient() { close(mFd); }
  CRawClient(const CRawClient&) = delete;
  CRawClient& operator=(const CRawClient&) = delete;

  bool Connected() const { return mConnected; }
  bool Send(const std::string& bytes) {
    // The server may already have closed the connection; without MSG_NOSIGNAL the write would then
    // raise SIGPIPE and end the test process. A partial write counts as failure.
    return send(mFd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Reads until the server closes, until `until` shows up, or until timeout.
  std::string Read(std::chrono::milliseconds timeout, const std::string& until = std::string()) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // mText keeps growing over calls and the whole of it is searched, so a marker that arrived
      // during an earlier Read returns at once.
      if (!until.empty() && mText.find(until) != std::string::npos) break;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd ready{mFd, POLLIN, 0};
      // Running out of time leaves mClosed false, which lets a test tell a silent server from one
      // that closed the connection.
      if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[8192];
      const ssize_t got = recv(mFd, buffer, sizeof buffer, 0);
      // A reset connection (-1) counts as closed just like an orderly end (0).
      if (got <= 0) {
        mClosed = true;
        break;
      }
      mText.append(buffer, static_cast<size_t>(got));
    }
    return mText;
  }
  bool Closed() const { return mClosed; }

 private:
  int mFd;
  bool mConnected = false;
  bool mClosed = false;
  std::string mText;
};

int statusOf(const std::string& response) {
  int status = 0;
  // "HTTP/1.1 404 Not Found" gives 404: the minor version is read but not stored. An empty or
  // unreadable response leaves 0, which matches no expected status.
  std::sscanf(response.c_str(), "HTTP/1.%*d %d", &status);
  return status;
}

std::string bodyOf(const std::string& response) {
  const size_t start = response.find("\r\n\r\n");
  // The body starts 4 bytes after the match, past the blank line's "\r\n\r\n"; a response without
  // one has an empty body.
  return start == std::string::npos ? std::string() : response.substr(start + 4);
}

class WebServerTest : public ::testing::Test {
 protected:
  // Runs once, before the first server starts. Discovery is tied to the loopback address and to
  // the same group and port the event stream test later sends to.
  static void SetUpTestSuite() {
    KoNetUtils::SetMulticastAddrDiscovery(kDiscoveryGroup);
    KoNetUtils::SetMulticastAddrDiscoveryPort(std::to_string(kDiscoveryPort));
    KoNetUtils::SetMulticastAddrLogger(kLoggerGroup);
    KoNetUtils::SetMulticastAddrLoggerPort(std::to_string(kLoggerPort));
    CKoRegistry().AddStringEntry(KoPrefKeys::kDiscoveryIPAddressOnTalixSubNet, "127.0.0.1");
  }

  void SetUp() override {
    mFolder = gFolders.dir() + "/talix";
    // The folder is shared by all tests of this process, so it may exist already and the result is
    // not checked. Both files are written anew each time because one test deletes them.
    mkdir(mFolder.c_str(), 0700);
    writeFile(mFolder + "/status.json", statusText("<script>alert(1)</script>"));
    writeFile(mFolder + "/discovery.prom",
              "# TYPE talix_discovery_hosts_linked gauge\n"
              "talix_discovery_hosts_linked{uid=\"0\"} 1\n");
    // Port 0 lets the system choose a free port, so the real one has to be learned from the
    // server's stderr.
    mWeb = std::make_unique<CChildProcess>(TALIX_WEB_PATH,
                                           std::vector<std::string>{"--listen", "127.0.0.1:0"});
    mWeb->SetStop(SIGTERM, 10s);
    for (;;) {
      const auto line = mWeb->ReadErrLine(15s);
      ASSERT_TRUE(line) << "talix-web did not start: " << mWeb->Stderr();
      const size_t at = line->find("http://127.0.0.1:");
      // Other lines may come before the one with the address; each is skipped, and ReadErrLine
      // waits up to 15 s for the next.
      if (at == std::string::npos) continue;
      mPort = std::stoi(line->substr(at + 17));
      break;
    }
  }

  void TearDown() override {
    // TearDown also runs after a failed SetUp, where the server may not have been created.
    if (mWeb) {
      EXPECT_EQ(mWeb->Finish(SIGTERM, 15s), 0) << "talix-web did not stop cleanly";
    }
  }

  std::string Get(const std::string& path, const std::string& extraHeaders = std::string()) {
    CRawClient client(mPort);
    EXPECT_TRUE(client.Connected());
    // "Connection: close" makes the server end the connection after its answer, so Read returns
    // then and not after the full 10 s. Each extra header must bring its own "\r\n", as the blank
    // line follows directly.
    client.Send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                extraHeaders + "\r\n");
    return client.Read(10s);
  }

  std::string mFolder;
  std::unique_ptr<CChildProcess> mWeb;
  int mPort = 0;
};

TEST_F(WebServerTest, ServesThePageApiAndMetricsWithNetworkTextAsText) {
  const std::string page = Get("/");
  EXPECT_EQ(statusOf(page), 200);
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_EQ(page.find("<script>alert"), std::string::npos);
  // Both hosts of the status file, the other one through its relay.
  EXPECT_NE(page.find("00-1b-63-aa-bb-cc"), std::string::npos);
  EXPECT_NE(page.find("relay 10.1.0.10:4244"), std::string::npos);
  EXPECT_NE(page.find("Content-Security-Policy: default-src 'none'"), std::string::npos);

  const nlohmann::json status = nlohmann::json::parse(bodyOf(Get("/api/status")));
  // The JSON carries the name unchanged; escaping is expected in the HTML page only.
  EXPECT_EQ(status["host_name"], "<script>alert(1)</script>");
  EXPECT_EQ(status["future_field"], nlohmann::json({1, 2}));
  // No trader here: the tools' schema with no hosts.
  EXPECT_EQ(nlohmann::json::parse(bodyOf(Get("/api/hosts"))),
            nlohmann::json({{"hosts", nlohmann::json::array()}}));

  const std::string metrics = Get("/metrics");
  EXPECT_EQ(statusOf(metrics), 200);
  EXPECT_NE(metrics.find("text/plain; version=0.0.4"), std::string::npos);
  EXPECT_NE(bodyOf(metrics).find("talix_discovery_hosts_linked{uid=\"0\"} 1"), std::string::npos);

  // A service that publishes nothing: 503 and a page that says so.
  ASSERT_EQ(unlink((mFolder + "/discovery.prom").c_str()), 0);
  ASSERT_EQ(unlink((mFolder + "/status.json").c_str()), 0);
  EXPECT_EQ(statusOf(Get("/metrics")), 503);
  // The server may take a moment to notice that the file is gone, so the request is repeated for
  // up to 5 s.
  EXPECT_TRUE(TalixTest::WaitUntil([&] { return statusOf(Get("/api/status")) == 503; }, 5s, 200ms));
  EXPECT_NE(Get("/").find("publishes no status"), std::string::npos);
}

TEST_F(WebServerTest, EventStreamCarriesHostsHeardLeavingAndStatusChanges) {
  CRawClient stream(mPort);
  // The port in the Host header is not the server's, and the stream is still expected to open.
  ASSERT_TRUE(stream.Send("GET /events HTTP/1.1\r\nHost: localhost:1\r\n\r\n"));
  // Waiting for this first event makes sure the stream is running before the ping is sent; a ping
  // heard earlier might not be reported on it.
  EXPECT_NE(stream.Read(5s, "event: strip-reset").find("text/event-stream"), std::string::npos);

  // A ping and a leaving notice on the discovery group, from this process.
  int argc = 1;
  char arg0[] = "web_server_test";
  char* argv[] = {arg0, nullptr};
  CORBA::ORB_var orb = CORBA::ORB_init(argc, argv);
  {
    // The inner block releases the group reference before the ORB is destroyed.
    Miop::tSendOptions options;
    options.interfaceAddress = "127.0.0.1";
    const std::string url = std::string(Miop::kDiscoveryGroupUrlPrefix) + kDiscoveryGroup + ":" +
                            std::to_string(kDiscoveryPort);
    Talix::Discovery_var group = Miop::ResolveGroup<Talix::Discovery>(orb, url.c_str(), options);
    // Split at its dashes, the identifier has six parts like 00-1b-63-aa-bb-cc, with "<b>" first
    // and "</b>x" last, so it passes as a host. The second ping's text has three parts and must
    // not appear.
    group->Ping(kMarkupHostId.c_str(), CosTrading::Lookup::_nil(), 9);
    group->Ping("not-an-identifier", CosTrading::Lookup::_nil(), 9);
    const std::string arrival = stream.Read(5s, "/b&gt;x heard from");
    EXPECT_NE(arrival.find("&lt;b&gt;-a-b-c-d-&lt;/b&gt;x heard from 127.0.0.1"), std::string::npos)
        << arrival;
    EXPECT_EQ(arrival.find("not-an-identifier"), std::string::npos);
    EXPECT_EQ(arrival.find("<b>-a"), std::string::npos);
    group->GenericSimpleMethod(16, 0, kMarkupHostId.c_str());
    EXPECT_NE(stream.Read(5s, "left (leaving notice)").find("left (leaving notice)"),
              std::string::npos);
  }
  orb->destroy();

  // A new status file reaches the open stream as a view event.
  writeFile(mFolder + "/status.json", statusText("renamed-desk"));
  // SetUp wrote another name, so this text can only come from the new file.
  EXPECT_NE(stream.Read(5s, "renamed-desk").find("renamed-desk"), std::string::npos);
}

TEST_F(WebServerTest, BadRequestsGet4xxAndTheServerGoesOn) {
  // 10000 characters are meant to exceed the server's limits, both as a request target (414) and
  // as a header value (400).
  const std::string longLine(10000, 'a');
  std::string manyHeaders;
  for (int i = 0; i < 10000; ++i) manyHeaders += "X-" + std::to_string(i) + ": v\r\n";
  // Each request goes out on its own connection. The huge body is announced but not sent, so 405
  // has to come from the headers alone. The last case names [::1] as host and expects 404, which
  // shows that the host is accepted and the path is what fails.
  struct tCase {
    const char* what;
    std::string request;
    int status;
  } cases[] = {
      {"garbage", "\x01\x02 nonsense\r\n\r\n", 400},
      {"a long target", "GET /" + longLine + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
      {"a long header", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX: " + longLine + "\r\n\r\n", 400},
      {"a write", "POST /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n", 405},
      {"too many headers", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + manyHeaders + "\r\n", 400},
      {"a write with a huge body",
       "PUT / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000000\r\n\r\n", 405},
      {"a foreign host name", "GET / HTTP/1.1\r\nHost: attacker.example:8642\r\n\r\n", 421},
      {"an unknown path", "GET /etc/passwd HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404},
      {"a path out of the tree", "GET /../../etc/passwd HTTP/1.1\r\nHost: [::1]\r\n\r\n", 404},
  };
  for (const tCase& c : cases) {
    SCOPED_TRACE(c.what);
    CRawClient client(mPort);
    ASSERT_TRUE(client.Connected());
    // The result is not checked, since the server may refuse and close before it has taken the
    // whole request.
    client.Send(c.request);
    // The end of the headers is enough for the status, and the server need not close the
    // connection for Read to return.
    const std::string response = client.Read(10s, "\r\n\r\n");
    EXPECT_EQ(statusOf(response), c.status) << response.substr(0, 200);
  }
  EXPECT_EQ(statusOf(Get("/")), 200);
}

TEST_F(WebServerTest, StalledClientsAndSurplusStreamsDoNotStopTheServer) {
  // A request that trickles in is cut off after its time, as one that stops
  // half-way is; meanwhile others are served.
  CRawClient trickling(mPort);
  // The blank line that would end the headers is missing, so the server keeps waiting for more.
  trickling.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  const auto trickleStart = std::chrono::steady_clock::now();
  // Read waits up to 1 s, so about one byte goes out each second. That stays below a 5 s limit
  // between reads, so only a limit on the whole request can close this connection. The 20 s bound
  // ends the loop if none does.
  while (!trickling.Closed() && std::chrono::steady_clock::now() - trickleStart < 20s) {
    trickling.Send("X");
    trickling.Read(1s);
  }
  EXPECT_TRUE(trickling.Closed()) << "a trickling request holds its connection";

  CRawClient stalled(mPort);
  stalled.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  // Served while the stalled connection is still open.
  EXPECT_EQ(statusOf(Get("/api/")), 200);
  const auto start = std::chrono::steady_clock::now();
  // Without a marker, Read returns early only if the server closes the connection.
  stalled.Read(kStallCutOff);
  EXPECT_TRUE(stalled.Closed()) << "a stalled request holds its connection";
  EXPECT_LT(std::chrono::steady_clock::now() - start, kStallCutOff);

  // Streams up to the bound are served; the next one is refused, and a page
  // and a new stream after one closed are served again.
  std::vector<std::unique_ptr<CRawClient>> streams;
  // The clients stay in the vector so that all eight streams are open together. Waiting for each
  // one's first view event makes sure it holds its place before the next is opened.
  for (int i = 0; i < kMaxStreams; ++i) {
    streams.push_back(std::make_unique<CRawClient>(mPort));
    streams.back()->Send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(statusOf(streams.back()->Read(5s, "event: view")), 200) << "stream " << i;
  }
  EXPECT_EQ(statusOf(Get("/events")), 503);
  EXPECT_EQ(statusOf(Get("/")), 200);
  // Destroying the client closes its socket, which leaves seven streams.
  streams.pop_back();
  // The server may notice the closed stream only after a while, so new attempts go on for up to 25
  // s. Each attempt's client closes when the lambda returns, and it reads just to the end of the
  // headers because a served stream stays open.
  EXPECT_TRUE(TalixTest::WaitUntil(
      [&] {
        CRawClient again(mPort);
        again.Send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        return statusOf(again.Read(3s, "\r\n\r\n")) == 200;
      },
      25s, 500ms))
      << "a closed stream's place is not given back";
}

}  // namespace
