// The service builds a new ORB for each generation and starts network logging again with it,
// without stopping it in between. Records must reach the group in the new generation, and a record
// logged while no ORB exists must not take its caller down.
#include <string>

#include <gtest/gtest.h>
#include <omniORB4/CORBA.h>

#include <Miop/MiopCore.h>
#include <Miop/MiopTalix.h>

#include "LoggingTestSupport.h"
#include "logging/LoggerUtils.h"

namespace {

using namespace LoggingTest;

constexpr const char* kGroup = "239.255.1.3";
constexpr int kPortRestart = 46120;

CORBA::ORB_ptr MakeORB() {
  int argc = 1;
  char arg0[] = "logging_restart_test";
  char* argv[] = {arg0, nullptr};
  return CORBA::ORB_init(argc, argv);
}

TEST(LoggingRestartTest, ANewORBGetsAWorkingLoggerReference) {
  TalixTest::CPrivateConfig preferences;
  ConfigureLoggerGroup(kGroup, kPortRestart);

  CORBA::ORB_var first = MakeORB();
  KoLogger::InitLogging(first, "Generation_1");
  KoLogger::LogMessage(0, "RestartTest", __FILE__, __LINE__, "first generation", 0);
  first->destroy();

  EXPECT_NO_THROW(
      KoLogger::LogMessage(0, "RestartTest", __FILE__, __LINE__, "between generations", 0));
  EXPECT_NO_THROW(KoLogger::NetLog("RestartTest", 0, 0, "between generations, formatted %d", 1));

  CORBA::ORB_var second = MakeORB();
  PortableServer::POA_var poa = MakeGroupPOA(second, "RestartTestPOA");
  Miop::tReceiveOptions options;
  options.interfaceAddress = kLoopback;
  Miop::CGroupAdapter adapter(second, options);
  PortableServer::Servant_var<CCollectingLogger> received = new CCollectingLogger();
  {
    const std::string url =
        std::string(KoLogger::kLoggerGroupURLPrefix) + kGroup + ":" + std::to_string(kPortRestart);
    Talix::Logger_var group = Miop::ResolveGroup<Talix::Logger>(second, url.c_str());
    PortableServer::ObjectId_var id = adapter.create_id_for_reference(group);
    adapter.activate_object_with_id(poa, id.in(), received.in());
  }

  KoLogger::InitLogging(second, "Generation_2");
  KoLogger::LogMessage(0, "RestartTest", __FILE__, __LINE__, "second generation", 0);
  const auto record = received->WaitForText("second generation");
  ASSERT_TRUE(record) << "the second generation's records never arrived";
  EXPECT_EQ(record->thread, "Generation_2");

  KoLogger::StopLogging();
  adapter.shutdown();
  second->destroy();
}

}  // namespace
