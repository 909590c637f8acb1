// talix-web in a real browser: two test hosts with their services, talix-web
// on the first (reached from this machine over its own link), Debian's
// Chromium driven headless through chromedriver. Both hosts are listed, and
// an offer published afterwards appears without a reload. The screenshot is
// kept in the build folder (talix-web.png).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "HostsTest.h"
#include "WebDriverClient.h"
#include "support/CChildProcess.h"
#include "support/WaitUntil.h"

namespace {

using namespace std::chrono_literals;

const char* const kChromium = "/usr/bin/chromium";
const char* const kChromeDriver = "/usr/bin/chromedriver";
// Both services ping within 7 s; the page lists what talix-web hears and copies.
const auto kListedTimeout = 30s;
// Host 0 copies host 1's new offer within two ping periods, and the page's
// poll and stream add a few seconds.
const auto kOfferTimeout = 45s;

int freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

class WebBrowserTest : public CHostsTest {
 protected:
  void SetUp() override {
    CHostsTest::SetUp();
    if (IsSkipped()) return;
    if (access(kChromium, X_OK) != 0 || access(kChromeDriver, X_OK) != 0)
      GTEST_SKIP() << "needs chromium and chromium-driver (scripts/install-deps.sh)";
  }
  std::vector<std::string> FailureLogs() const override {
    return {"service0", "service1", "web", "publish"};
  }
  void TearDown() override {
    if (mDriver && HasFailure()) std::cerr << "---- chromedriver ----\n" << mDriver->Stdout();
    CHostsTest::TearDown();
  }

  bool waitFor(std::chrono::milliseconds timeout, const std::function<bool()>& done) {
    return TalixTest::WaitUntil(done, timeout, 500ms);
  }

  std::unique_ptr<TalixTest::CChildProcess> mDriver;
};

TEST_F(WebBrowserTest, ListsBothHostsAndShowsANewOfferWithoutAReload) {
  mNet = std::make_unique<CTestNetwork>(2);
  for (int host = 0; host < 2; ++host) ASSERT_TRUE(StartReadyService(host));
  const std::string address = mNet->LinkToMachine(0);
  ASSERT_FALSE(address.empty());
  ASSERT_GT(mNet->Start(0, {TALIX_WEB_PATH, "--listen", address + ":8642"}, "web"), 0);
  ASSERT_TRUE(
      waitFor(15s, [&] { return mNet->ReadLog("web").find("serving") != std::string::npos; }));

  const int driverPort = freePort();
  TalixTest::tChildOptions options;
  options.err = TalixTest::tStreamMode::kMerge;
  options.stopSignal = SIGTERM;
  options.stopGrace = 5s;
  mDriver = std::make_unique<TalixTest::CChildProcess>(
      kChromeDriver, std::vector<std::string>{"--port=" + std::to_string(driverPort)}, options);
  ASSERT_TRUE(waitFor(20s, [&] { return WebDriverReady(driverPort); })) << "chromedriver not ready";

  const std::string profile = mNet->WorkDir() + "/chromium";
  CWebDriverSession browser(
      driverPort, kChromium,
      {"--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
       "--no-first-run", "--disable-background-networking", "--no-proxy-server",
       "--window-size=1280,800", "--user-data-dir=" + profile});
  browser.Navigate("http://" + address + ":8642/");
  // A mark that a reload would wipe.
  browser.Execute("window.talixTestMark = 'kept'; return true;");

  const auto pageText = [&](const char* id) {
    const nlohmann::json text = browser.Execute(std::string("var e = document.getElementById('") +
                                                id + "'); return e ? e.innerText : '';");
    return text.is_string() ? text.get<std::string>() : std::string();
  };
  EXPECT_TRUE(waitFor(kListedTimeout,
                      [&] {
                        const std::string hosts = pageText("hosts-body");
                        return hosts.find(mNet->HostID(0)) != std::string::npos &&
                               hosts.find(mNet->HostID(1)) != std::string::npos;
                      }))
      << "hosts shown: " << pageText("hosts-body");

  mNet->Start(1, {TALIX_PUBLISH_PATH, "Talix_Varos", "User_Assigned_Name=browser-test-desk"},
              "publish");
  EXPECT_TRUE(
      waitFor(kOfferTimeout,
              [&] { return pageText("offers").find("browser-test-desk") != std::string::npos; }))
      << "offers shown: " << pageText("offers");
  EXPECT_EQ(browser.Execute("return window.talixTestMark || 'reloaded';"), "kept");
  EXPECT_EQ(pageText("live"), "live");

  const std::string png = browser.ScreenshotPng();
  EXPECT_EQ(png.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0);
  std::ofstream(TALIX_SCREENSHOT_PATH, std::ios::binary) << png;
}

}  // namespace
