// A record logged in this process through the log facility arrives in a talix-logview process
// that listens on the logger group, on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <omniORB4/CORBA.h>
#include <nlohmann/json.hpp>

#include "LoggingTestSupport.h"
#include "logging/LoggerUtils.h"
#include "net/KoPortingHost.h"
#include "platform/KoPorting.h"
#include "support/CChildProcess.h"

namespace {

using namespace LoggingTest;
using TalixTest::CChildProcess;
using namespace std::chrono_literals;

// The fixture tests run talix-logview as a child process and play the logging application
// themselves: they write group and port to the preferences, start the viewer, wait in
// AwaitListening for its listening line, and then log through KoLogger. The order matters, since a
// multicast datagram sent before the viewer has joined the group is lost to it. Results come back
// through the child's stdout, stderr and exit status: 0 after its count or Ctrl-C, 1 on a closed
// output, 2 on a usage error. The usage test needs neither ORB nor logger and stands outside the
// fixture.
constexpr const char* kGroup = "239.255.1.2";
// One port per test, so that the tests can run in parallel.
constexpr int kPortFields = 46150;
constexpr int kPortFilters = 46151;
constexpr int kPortMalformed = 46152;
constexpr int kPortClosedOutput = 46153;
// Written to the preferences while the filter test's viewer starts, so a viewer that ignored its
// --port option would listen here and miss the records.
constexpr int kPortNobodyListens = 46159;
// Bounds the wait for a single stderr line; AwaitListening starts the time afresh for each line it
// reads.
constexpr auto kStartTimeout = 10s;
constexpr auto kExitTimeout = 10s;

// Made before any test reads the preferences; removes its folder when the process ends.
TalixTest::CPrivateConfig gPreferences;

class LogViewerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int argc = 1;
    char arg0[] = "logging_viewer_test";
    char* argv[] = {arg0, nullptr};
    mORB = CORBA::ORB_init(argc, argv);
  }
  // Runs after a failed ASSERT too. Logging stops first because InitLogging was handed mORB, which
  // must still exist while the logger shuts down.
  void TearDown() override {
    KoLogger::StopLogging();
    mORB->destroy();
  }

  // Starts the viewer and waits until it has joined the group.
  static void AwaitListening(CChildProcess& viewer) {
    ASSERT_TRUE(viewer.Pid() > 0);
    for (;;) {
      const auto line = viewer.ReadErrLine(kStartTimeout);
      ASSERT_TRUE(line) << "the viewer never reported that it listens";
      if (line->find("listening on") != std::string::npos) return;
    }
  }

  CORBA::ORB_var mORB;
};

TEST_F(LogViewerTest, RecordArrivesInAnotherProcessWithEveryField) {
  ConfigureLoggerGroup(kGroup, kPortFields);
  // Group, port and interface come from the preferences, as for a user.
  CChildProcess viewer(TALIX_LOGVIEW_PATH, {"--json", "--count", "1"});
  AwaitListening(viewer);

  KoLogger::InitLogging(mORB, "Viewer_Test_Main");
  KoLogger::LogMessage(4, "IntegrationTest", "src/Across.cpp", 77, "across processes", 0x80FF);
  const auto line = viewer.ReadLine(kArrivalTimeout);
  ASSERT_TRUE(line) << "no record reached the viewer";

  const nlohmann::json record = nlohmann::json::parse(*line);
  std::string processName;
  KoPorting::GetProcessName(processName);
  EXPECT_EQ(record["text"], "across processes");
  EXPECT_EQ(record["component"], "IntegrationTest");
  EXPECT_EQ(record["file"], "src/Across.cpp");
  EXPECT_EQ(record["line"], 77);
  EXPECT_EQ(record["severity"], 4);
  EXPECT_EQ(record["severity_name"], "ERROR");
  EXPECT_EQ(record["color"], 0x80FF);
  EXPECT_EQ(record["host"], KoPorting::GetLocalHostName());
  EXPECT_EQ(record["module"], processName);
  EXPECT_EQ(record["thread"], "Viewer_Test_Main");
  // The id is cut to its low 32 bits and then read as signed, as the record carries it: 0x80000001
  // is expected as -2147483647.
  EXPECT_EQ(record["thread_id"],
            static_cast<CORBA::Long>(static_cast<std::uint32_t>(KoPorting::GetCurrentThreadId())));
  const std::string time = record["time"];
  EXPECT_TRUE(IsCtimeText(time)) << time;
  EXPECT_EQ(viewer.Finish(0, kExitTimeout), 0) << "--count 1 ends the viewer";
}

TEST_F(LogViewerTest, FiltersAndOptionsOverrideTheSettings) {
  // The preferences name another port while the viewer starts; its options win.
  ConfigureLoggerGroup(kGroup, kPortNobodyListens);
  const std::string host = KoPorting::GetLocalHostName();
  CChildProcess viewer(TALIX_LOGVIEW_PATH,
                       {"--group", kGroup, "--port", std::to_string(kPortFilters), "--interface",
                        kLoopback, "--host", host, "--component", "Wanted", "--min-severity",
                        "warning", "--no-color", "--count", "2"});
  AwaitListening(viewer);
  ConfigureLoggerGroup(kGroup, kPortFilters);
  KoLogger::InitLogging(mORB, "Filter_Main");
  // Two of the four records may pass: the first has the wrong component in spite of its severity
  // 6, the second is below warning, and the third, at 3, sits exactly on the threshold. Because
  // --count is 2, dropped records must not count, or the viewer would end before it had shown
  // anything.
  KoLogger::LogMessage(6, "Other", "f.cpp", 1, "other component", 0xFF);
  KoLogger::LogMessage(2, "Wanted", "f.cpp", 2, "too low", 0xFF);
  KoLogger::LogMessage(3, "Wanted", "f.cpp", 3, "first shown", 0xFF);
  KoLogger::LogMessage(6, "Wanted", "f.cpp", 4, "second shown", 0xFF);

  const auto first = viewer.ReadLine(kArrivalTimeout);
  const auto second = viewer.ReadLine(kArrivalTimeout);
  ASSERT_TRUE(first && second);
  const std::string expectedStart = " " + host + " ";
  EXPECT_NE(first->find(expectedStart), std::string::npos) << *first;
  EXPECT_NE(first->find(" Filter_Main Wanted WARNING f.cpp:3 first shown"), std::string::npos)
      << *first;
  EXPECT_NE(second->find(" Wanted CRITICAL f.cpp:4 second shown"), std::string::npos) << *second;
  EXPECT_EQ(first->find('\x1b'), std::string::npos) << "--no-color";
  EXPECT_EQ(viewer.Finish(0, kExitTimeout), 0);
}

TEST_F(LogViewerTest, MalformedDatagramsAreCountedAndInterruptExitsZero) {
  ConfigureLoggerGroup(kGroup, kPortMalformed);
  CChildProcess viewer(TALIX_LOGVIEW_PATH, {"--json"});
  AwaitListening(viewer);

  const int sock = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(sock, 0);
  in_addr loopback{};
  inet_pton(AF_INET, kLoopback, &loopback);
  // Without this the kernel would pick the outgoing interface from its routing table, and the
  // datagrams might not go out on loopback.
  setsockopt(sock, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback);
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(kPortMalformed);
  inet_pton(AF_INET, kGroup, &group.sin_addr);
  // The second string needs its explicit length, since a literal would end at the first zero byte.
  // The number of entries must match the 3 in the expected summary.
  const std::string garbage[] = {"not a MIOP packet", std::string(3, '\0'), "MIOP"};
  for (const std::string& datagram : garbage) {
    sendto(sock, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&group),
           sizeof group);
  }
  close(sock);

  KoLogger::InitLogging(mORB, "Malformed_Main");
  KoLogger::LogMessage(0, "IntegrationTest", "m.cpp", 1, "after the garbage", 0);
  const auto line = viewer.ReadLine(kArrivalTimeout);
  ASSERT_TRUE(line) << "the viewer stopped receiving after malformed datagrams";
  EXPECT_EQ(nlohmann::json::parse(*line)["text"], "after the garbage");

  // The signal goes out after the valid record has been read, so the summary can count on one
  // record shown.
  viewer.Signal(SIGINT);
  EXPECT_EQ(viewer.Finish(0, kExitTimeout), 0) << "Ctrl-C exits 0";
  // The summary belongs to the viewer's exit, so stderr is read after Finish, until a read gives
  // no more lines.
  std::string summary;
  while (const auto err = viewer.ReadErrLine(1s)) summary += *err + "\n";
  EXPECT_NE(summary.find("1 records shown, 3 malformed datagrams skipped"), std::string::npos)
      << summary;
}

TEST_F(LogViewerTest, ClosedOutputEndsTheViewerWithStatusOne) {
  ConfigureLoggerGroup(kGroup, kPortClosedOutput);
  CChildProcess viewer(TALIX_LOGVIEW_PATH, {});
  AwaitListening(viewer);
  viewer.CloseStdout();  // as `talix-logview | head -1` after head has ended

  KoLogger::InitLogging(mORB, "Closed_Main");
  // The viewer has no --count here and gets no signal, so a failed write of this record is what
  // has to end it.
  KoLogger::LogMessage(0, "IntegrationTest", "c.cpp", 1, "nobody reads this", 0);
  EXPECT_EQ(viewer.Finish(0, kExitTimeout), 1);
}

TEST(LogViewerUsageTest, UsageErrorsExitTwoAndHelpExitsZero) {
  CChildProcess bad(TALIX_LOGVIEW_PATH, {"--port", "not-a-port"});
  EXPECT_EQ(bad.Finish(0, kExitTimeout), 2);
  CChildProcess help(TALIX_LOGVIEW_PATH, {"--help"});
  // The help text is expected on stdout; rfind with position 0 matches at the very start of the
  // line or not at all.
  const auto first = help.ReadLine(kExitTimeout);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->rfind("Usage: talix-logview", 0), 0u);
  EXPECT_EQ(help.Finish(0, kExitTimeout), 0);
}

}  // namespace
