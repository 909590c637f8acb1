// A second process for the trading tests: an ORB on loopback that hosts a
// trader and a readiness probe whose Sync answers only after a delay.
//
//   trading_peer <sync delay ms> [trader options...]
//
// Prints "trader <IOR>" and "sync <IOR>" lines on stdout, then serves until
// its stdin reaches end of file (the test closes it or ends).
#include <Trader/Trader.h>
#include <KoSync.hh>

#include <omniORB4/CORBA.h>

#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "support/ProgramMain.h"

namespace {

class CSlowSync : public POA_KoSync::KoORBSync {
 public:
  explicit CSlowSync(int delayMs) : mDelayMs(delayMs) {}
  void Sync() override { std::this_thread::sleep_for(std::chrono::milliseconds(mDelayMs)); }

 private:
  int mDelayMs;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: trading_peer <sync delay ms> [trader options...]\n");
    return 2;
  }
  const int delayMs = std::atoi(argv[1]);
  return TalixTest::RunReportingErrors("trading_peer", [&] {
    int orbArgc = 0;
    char* orbArgv[] = {nullptr};
    const char* options[][2] = {{"endPoint", "giop:tcp:127.0.0.1:"}, {nullptr, nullptr}};
    CORBA::ORB_var orb = CORBA::ORB_init(orbArgc, orbArgv, "omniORB4", options);
    CORBA::Object_var object = orb->resolve_initial_references("RootPOA");
    PortableServer::POA_var poa = PortableServer::POA::_narrow(object);
    PortableServer::POAManager_var manager = poa->the_POAManager();

    std::vector<char*> traderArgs(argv + 2, argv + argc);
    std::unique_ptr<Trader::CTrader> trader = Trader::CTraderFactory::create_trader(
        orb, poa, static_cast<int>(traderArgs.size()), traderArgs.data());

    PortableServer::Servant_var<CSlowSync> sync = new CSlowSync(delayMs);
    PortableServer::ObjectId_var syncId = poa->activate_object(sync);
    CORBA::Object_var syncRef = poa->id_to_reference(syncId);
    manager->activate();

    CORBA::String_var traderIor = orb->object_to_string(trader->trading_components().lookup_if());
    CORBA::String_var syncIor = orb->object_to_string(syncRef);
    std::printf("trader %s\nsync %s\n", traderIor.in(), syncIor.in());
    std::fflush(stdout);

    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    trader.reset();
    orb->destroy();
    return 0;
  });
}
