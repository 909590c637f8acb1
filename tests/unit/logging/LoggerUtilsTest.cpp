// The network log facility against a real ORB and real MIOP on loopback: every test binds a
// collecting Talix::Logger servant to its own port of the test group and looks at what arrives.
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <ace/Log_Msg.h>
#include <gtest/gtest.h>
#include <omniORB4/CORBA.h>
#include <omniORB4/omniORB.h>

#include <Miop/MiopCore.h>
#include <Miop/MiopTalix.h>

#include "LoggingTestSupport.h"
#include "logging/CKoThreadInfo.h"
#include "logging/LoggerUtils.h"
#include "net/KoPortingHost.h"
#include "platform/KoPorting.h"
#include "platform/KoPrefKeys.h"

namespace {

using namespace LoggingTest;

constexpr const char* kGroup = "239.255.1.1";
// One port per test, so that the tests can run in parallel.
constexpr int kPortFields = 46101;
constexpr int kPortNetLog = 46102;
constexpr int kPortFramework = 46103;
constexpr int kPortStopFirst = 46104;
constexpr int kPortStopSecond = 46105;
constexpr int kPortOff = 46106;
constexpr int kPortORBLog = 46107;

// The ORB and root POA of this test process, made once.
class CORBAEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    int argc = 1;
    // ORB_init may remove arguments it recognises from argv, so it gets a writable,
    // null-terminated array.
    char arg0[] = "logging_facility_test";
    char* argv[] = {arg0, nullptr};
    sORB = CORBA::ORB_init(argc, argv);
    sPOA = MakeGroupPOA(sORB, "LoggerTestPOA");
  }
  void TearDown() override {
    // Logging stops while the ORB it sends through still exists. The static references are then
    // set to nil, so that nothing is left for their destructors to release after the ORB has been
    // destroyed.
    KoLogger::StopLogging();
    sPOA = PortableServer::POA::_nil();
    sORB->destroy();
    sORB = CORBA::ORB::_nil();
  }
  static CORBA::ORB_var sORB;
  static PortableServer::POA_var sPOA;
};
CORBA::ORB_var CORBAEnvironment::sORB;
PortableServer::POA_var CORBAEnvironment::sPOA;

// Made before any test reads the preferences; removes its folder when the process ends.
TalixTest::CPrivateConfig gPreferences;
::testing::Environment* const gEnvironment =
    ::testing::AddGlobalTestEnvironment(new CORBAEnvironment());

std::string GroupURL(int port) {
  // For a record to reach a listener, the group and port here must equal those the test gives to
  // ConfigureLoggerGroup, since the facility takes its target from the settings.
  return std::string(KoLogger::kLoggerGroupURLPrefix) + kGroup + ":" + std::to_string(port);
}

class LoggerUtilsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    KoLogger::StopLogging();
    // The tests run one after another on the same thread, so a name left by one would be seen by
    // the next; WithLoggingOffNothingStartsAndNothingIsSent expects an empty one.
    CKoThreadInfo::Instance()->Init("");
    for (auto& listener : mListeners) {
      // The adapter is shut down before its servant is deactivated in the POA, so the receiving
      // side ends first. The id is the one Listen activated the servant under.
      listener.adapter->shutdown();
      CORBAEnvironment::sPOA->deactivate_object(listener.id.in());
    }
  }

  // Starts receiving the group at port (with an adapter of its own, since the groups of the tests
  // differ only in their port); returns the servant that collects its records.
  CCollectingLogger& Listen(int port) {
    Miop::tReceiveOptions options;
    options.interfaceAddress = kLoopback;
    tListener listener;
    listener.adapter = std::make_unique<Miop::CGroupAdapter>(orb(), options);
    listener.servant = new CCollectingLogger();
    Talix::Logger_var group = Miop::ResolveGroup<Talix::Logger>(orb(), GroupURL(port).c_str());
    // The object id is derived from the group reference, which ties the servant to that group;
    // TearDown needs the same id to deactivate it.
    listener.id = listener.adapter->create_id_for_reference(group);
    listener.adapter->activate_object_with_id(CORBAEnvironment::sPOA, listener.id.in(),
                                              listener.servant.in());
    mListeners.push_back(std::move(listener));
    // The reference stays valid when a later Listen makes the vector grow: the servant lives on
    // the heap and only the handle to it moves. The restart test depends on this, as it holds two
    // collectors at once.
    return *mListeners.back().servant;
  }

  // Sends a record with this text to the group at port, bypassing the facility. Datagrams on
  // loopback keep their order, so once it arrives every record sent before it has arrived too.
  void SendSentinel(int port, const std::string& text) {
    Miop::tSendOptions options;
    options.interfaceAddress = kLoopback;
    Talix::Logger_var group =
        Miop::ResolveGroup<Talix::Logger>(orb(), GroupURL(port).c_str(), options);
    Talix::tLogEvent event;
    event.mThreadID = event.mLine = event.mSeverity = event.mColor = 0;
    event.mTime = event.mHost = event.mComponent = event.mModule = event.mThread = event.mFile = "";
    event.mText = text.c_str();
    group->LogMessage(event);
  }

  // The pointer is borrowed from sORB, so callers must not release it.
  static CORBA::ORB_ptr orb() { return CORBAEnvironment::sORB.in(); }

  struct tListener {
    std::unique_ptr<Miop::CGroupAdapter> adapter;
    PortableServer::Servant_var<CCollectingLogger> servant;
    PortableServer::ObjectId_var id;
  };
  std::vector<tListener> mListeners;
};

// The index is the bit position of an ACE priority. LM_ERROR is 0200 octal, or 128, which is bit 7
// and gives severity 4; LM_WARNING is bit 5 and gives 3. Indexes outside 0 to 10, negative ones
// included, give 0.
TEST(MapACEPrioToSevTest, MapsEveryFrameworkPriorityIndex) {
  const struct {
    int index;
    long severity;
  } cases[] = {
      {0, 0}, {1, 1}, {2, 2},  {3, 0},  {4, 0},  {5, 3},    {6, 0},         {7, 4},
      {8, 6}, {9, 6}, {10, 6}, {11, 0}, {-1, 0}, {1000, 0}, {INT32_MIN, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KoLogger::MapACEPrioToSev(c.index), c.severity) << "index " << c.index;
  }
}

// Only a missing key, an empty value and exactly "0" mean off. The value is not read as a number
// or a boolean, so "00" and "false" both turn logging on. The missing-key check has to come first,
// because the loop writes the key.
TEST(IsLoggingEnabledTest, PreferenceValuesTurnLoggingOnAndOff) {
  // Nothing has written the key yet in this process's fresh store.
  EXPECT_FALSE(KoLogger::IsLoggingEnabled()) << "missing key";
  const struct {
    const char* value;
    bool enabled;
  } cases[] = {
      {"", false}, {"0", false}, {"1", true}, {"false", true}, {"yes", true}, {"00", true},
  };
  CKoRegistry registry;
  for (const auto& c : cases) {
    registry.AddStringEntry(KoPrefKeys::kLoggingNetworkEnabled, c.value);
    EXPECT_EQ(KoLogger::IsLoggingEnabled(), c.enabled) << "value '" << c.value << "'";
  }
}

TEST(CKoThreadInfoTest, NamesArePerThreadAndDestroyForgetsThem) {
  CKoThreadInfo::Instance()->Init("First");
  std::string otherName = "unset";
  std::thread other([&] {
    // The new thread reads its name before setting one, which shows that it does not inherit
    // "First". The join comes before otherName is read, so the two threads never access it at the
    // same time.
    otherName = CKoThreadInfo::Instance()->GetName();
    CKoThreadInfo::Instance()->Init("Other");
  });
  other.join();
  EXPECT_EQ(otherName, "") << "a thread that never called Init is unnamed";
  EXPECT_EQ(CKoThreadInfo::Instance()->GetName(), "First");

  CKoThreadInfo::Destroy();
  EXPECT_EQ(CKoThreadInfo::Instance()->GetName(), "");
}

TEST_F(LoggerUtilsTest, WithLoggingOffNothingStartsAndNothingIsSent) {
  CCollectingLogger& received = Listen(kPortOff);
  ConfigureLoggerGroup(kGroup, kPortOff, "0");
  ACE_Log_Msg* framework = ACE_Log_Msg::instance();
  // The flags are saved before InitLogging, so the comparison below shows that a disabled start
  // leaves the framework's output as it was.
  const unsigned long flagsBefore = framework->flags();

  KoLogger::InitLogging(orb(), "ShouldStayUnnamed");

  EXPECT_FALSE(KoLogger::gLoggingEnabled);
  EXPECT_EQ(CKoThreadInfo::Instance()->GetName(), "");
  EXPECT_EQ(framework->flags(), flagsBefore);
  EXPECT_TRUE(framework->flags() & ACE_Log_Msg::STDERR);
  KoLogger::LogMessage(0, "Test", __FILE__, __LINE__, "off: direct", 0);
  KoLogger::NetLog("Test", 0, 0, "off: netlog");
  SendSentinel(kPortOff, "off: sentinel");
  ASSERT_TRUE(received.WaitForText("off: sentinel"));
  // The sentinel itself contains "off:", so a count of one means that neither the direct record
  // nor the NetLog one was sent.
  EXPECT_TRUE(received.RecordsContaining("off:").size() == 1);
}

TEST_F(LoggerUtilsTest, RecordArrivesWithEveryFieldFilled) {
  CCollectingLogger& received = Listen(kPortFields);
  ConfigureLoggerGroup(kGroup, kPortFields);
  KoLogger::InitLogging(orb(), "Fields_Main");
  ASSERT_TRUE(KoLogger::gLoggingEnabled);

  KoLogger::LogMessage(3, "FieldTest", "some/file.cpp", 4242, "all fields", 0x791E22);
  std::thread unnamed(
      [] { KoLogger::LogMessage(0, "FieldTest", "other.cpp", 1, "from an unnamed thread", 0); });
  // The thread is joined at once, so the lambda has finished sending before the checks begin, and
  // a std::thread destroyed while still joinable would end the process.
  unnamed.join();

  const auto record = received.WaitForText("all fields");
  ASSERT_TRUE(record);
  std::string processName;
  KoPorting::GetProcessName(processName);
  EXPECT_EQ(record->component, "FieldTest");
  EXPECT_EQ(record->file, "some/file.cpp");
  EXPECT_EQ(record->line, 4242);
  EXPECT_EQ(record->severity, 3);
  EXPECT_EQ(record->color, 0x791E22);
  EXPECT_EQ(record->host, KoPorting::GetLocalHostName());
  EXPECT_EQ(record->module, processName);
  EXPECT_EQ(record->thread, "Fields_Main");
  // The wire field is a signed 32-bit Long, so the expected value keeps the low 32 bits of the
  // thread ID and reinterprets them as signed. An ID with bit 31 set is therefore expected as a
  // negative number.
  EXPECT_EQ(record->threadId,
            static_cast<CORBA::Long>(static_cast<std::uint32_t>(KoPorting::GetCurrentThreadId())));
  EXPECT_TRUE(IsCtimeText(record->time)) << record->time;

  const auto fromUnnamed = received.WaitForText("from an unnamed thread");
  ASSERT_TRUE(fromUnnamed);
  EXPECT_EQ(fromUnnamed->thread, "");
  // The initialising thread is still running, so the system cannot have given its ID to the other
  // thread.
  EXPECT_NE(fromUnnamed->threadId, record->threadId);
}

TEST_F(LoggerUtilsTest, NetLogFormatsCutsAndNamesItsOwnLine) {
  CCollectingLogger& received = Listen(kPortNetLog);
  ConfigureLoggerGroup(kGroup, kPortNetLog);
  KoLogger::InitLogging(orb(), "NetLog_Main");

  const std::string longWord(300, 'x');
  // The percent signs would be taken as conversions if this text were formatted. Arriving
  // unchanged and longer than the buffer shows that a call without arguments skips both formatting
  // and cutting.
  const std::string whole = "0 args: 100% %d %s " + longWord;  // sent as it stands, uncut
  KoLogger::NetLog("NetLogTest", 0x80, 4, whole.c_str());
  KoLogger::NetLog("NetLogTest", 0xFF, 3, "1 arg: %s", longWord.c_str());
  KoLogger::NetLog("NetLogTest", 0x7500, 0, "2 args: %s-%d", "abc", 42);
  KoLogger::NetLog("NetLogTest", 0xFFFFFF, 6, "3 args: %s %d %ld", "x", -7, 1234567890123L);

  // The line column holds positions inside LoggerUtils.h, the file each record names, and differs
  // with the number of arguments passed. An edit that shifts those lines in the header means
  // updating 58, 67, 76 and 85 here.
  const struct {
    std::string text;
    long line;
    long color;
    long severity;
  } expected[] = {
      {whole, 58, 0x80, 4},
      {("1 arg: " + longWord).substr(0, KoLogger::kNetLogBufferSize - 1), 67, 0xFF, 3},
      {"2 args: abc-42", 76, 0x7500, 0},
      {"3 args: x -7 1234567890123", 85, 0xFFFFFF, 6},
  };
  for (const auto& e : expected) {
    const auto record = received.WaitForText(e.text);
    ASSERT_TRUE(record) << e.text.substr(0, 20);
    EXPECT_EQ(record->line, e.line) << e.text.substr(0, 20);
    EXPECT_EQ(record->color, e.color);
    EXPECT_EQ(record->severity, e.severity);
    EXPECT_EQ(record->component, "NetLogTest");
    EXPECT_EQ(record->thread, "NetLog_Main");
    // Relative to the repository, whatever the build folder.
    EXPECT_EQ(record->file, "libs/KoUtilObjs/logging/LoggerUtils.h");
  }
  // The formatted text would be 7 characters of "1 arg: " plus 300 x's, 307 in all; 127 remain, so
  // 120 x's arrive. This also pins kNetLogBufferSize at 128, one byte being kept for the
  // terminator.
  EXPECT_EQ(expected[1].text.size(), 127u);
}

TEST_F(LoggerUtilsTest, FrameworkRecordsComeOnlyFromTheInitialisingThreadWithMappedSeverity) {
  CCollectingLogger& received = Listen(kPortFramework);
  ConfigureLoggerGroup(kGroup, kPortFramework);
  KoLogger::InitLogging(orb(), "Framework_Main");
  // ACE keeps one ACE_Log_Msg per thread, and the message callback belongs to that instance. That
  // is why the error logged by the other thread further down does not reach the group.
  ACE_Log_Msg* framework = ACE_Log_Msg::instance();
  EXPECT_FALSE(framework->flags() & ACE_Log_Msg::STDERR);
  EXPECT_TRUE(framework->flags() & ACE_Log_Msg::MSG_CALLBACK);

  ACE_ERROR((LM_ERROR, ACE_TEXT("fw: error %d\n"), 7));
  ACE_DEBUG((LM_NOTICE, ACE_TEXT("fw: notice\n")));
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("fw: debug is masked\n")));
  ACE_DEBUG((LM_WARNING, ACE_TEXT("fw: warning is masked\n")));
  std::thread other([] { ACE_ERROR((LM_ERROR, ACE_TEXT("fw: error of another thread\n"))); });
  other.join();
  // This record is sent last and loopback keeps the order, so once it has arrived the checks for
  // missing records can no longer pass merely because something is still on its way.
  KoLogger::LogMessage(0, "Test", __FILE__, __LINE__, "fw: sentinel", 0);

  ASSERT_TRUE(received.WaitForText("fw: sentinel"));
  // The trailing newline is part of the expected text: the framework's message is forwarded
  // without trimming.
  const auto error = received.WaitForText("fw: error 7\n");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->severity, 4);
  EXPECT_EQ(error->component, "ACE Logger");
  EXPECT_EQ(error->file, "unknown");
  EXPECT_EQ(error->line, 0);
  EXPECT_EQ(error->color, 0);
  EXPECT_EQ(error->thread, "Framework_Main");
  const auto notice = received.WaitForText("fw: notice\n");
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->severity, 0);
  EXPECT_TRUE(received.RecordsContaining("masked").empty());
  EXPECT_TRUE(received.RecordsContaining("another thread").empty());

  // TearDown calls StopLogging again after this, so a repeated stop has to be harmless.
  KoLogger::StopLogging();
  EXPECT_TRUE(framework->flags() & ACE_Log_Msg::STDERR);
  EXPECT_FALSE(framework->flags() & ACE_Log_Msg::MSG_CALLBACK);
}

TEST_F(LoggerUtilsTest, OmniORBLogOutputFollowsTheFrameworkPath) {
  CCollectingLogger& received = Listen(kPortORBLog);
  ConfigureLoggerGroup(kGroup, kPortORBLog);
  KoLogger::InitLogging(orb(), "ORBLog_Main");

  // do_logs hands the text to omniORB's own log output, with no ACE macro involved. The component
  // "ACE Logger" below shows that it still went through the framework's callback, and the count of
  // one that it was not forwarded twice.
  omniORB::do_logs("orblog: Error: something the ORB reports\n");
  KoLogger::LogMessage(0, "Test", __FILE__, __LINE__, "orblog: sentinel", 0);
  ASSERT_TRUE(received.WaitForText("orblog: sentinel"));
  const auto forwarded = received.RecordsContaining("something the ORB reports");
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_EQ(forwarded[0].severity, 4);
  EXPECT_EQ(forwarded[0].component, "ACE Logger");
}

TEST_F(LoggerUtilsTest, NothingIsSentAfterStopAndRestartRereadsTheSettings) {
  // Both listeners are up before the first record is sent, so the one on the second port cannot
  // miss the record that follows the restart.
  CCollectingLogger& first = Listen(kPortStopFirst);
  CCollectingLogger& second = Listen(kPortStopSecond);
  ConfigureLoggerGroup(kGroup, kPortStopFirst);
  KoLogger::InitLogging(orb(), "Stop_Main");
  KoLogger::LogMessage(0, "Test", __FILE__, __LINE__, "stop: before", 0);
  ASSERT_TRUE(first.WaitForText("stop: before"));

  KoLogger::StopLogging();
  EXPECT_FALSE(KoLogger::gLoggingEnabled);
  // The three calls that follow cover the three ways into the facility: direct, NetLog and the ACE
  // framework. Each must stay silent on the network after a stop.
  KoLogger::LogMessage(0, "Test", __FILE__, __LINE__, "stop: direct after stop", 0);
  KoLogger::NetLog("Test", 0, 0, "stop: netlog after stop");
  ACE_ERROR((LM_ERROR, ACE_TEXT("stop: framework after stop\n")));
  // The facility is stopped and cannot send its own end marker, so the sentinel goes to the group
  // directly.
  SendSentinel(kPortStopFirst, "stop: sentinel");
  ASSERT_TRUE(first.WaitForText("stop: sentinel"));
  EXPECT_TRUE(first.RecordsContaining("after stop").empty());

  // A second start builds the reference again from the settings as they are now.
  ConfigureLoggerGroup(kGroup, kPortStopSecond);
  // The new thread name must replace "Stop_Main", and the record must arrive on the second port; a
  // reference kept from the first start would still send to the first.
  KoLogger::InitLogging(orb(), "Stop_Again");
  KoLogger::LogMessage(0, "Test", __FILE__, __LINE__, "stop: after restart", 0);
  const auto again = second.WaitForText("stop: after restart");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->thread, "Stop_Again");
}

}  // namespace
