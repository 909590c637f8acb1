// talix-trader: runs one CosTrading trader (Lookup, Register, Admin and a service type
// repository) as a standalone trading service and publishes its Lookup reference.
//
//   talix-trader [--endpoint <giop endpoint>] [--ior-file <path>] [-TS<option> [value]]...
//                [-ORB<option> value]...
//
// The IOR goes to the file (written whole, then renamed into place) or, without --ior-file,
// to standard output as one flushed line. SIGINT or SIGTERM stop the service cleanly (exit 0).
// Exit codes: 0 stopped by a signal, 1 failure, 2 usage error.
#include <Trader/Trader.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "ToolCommon.h"
#include "TraderOptions.h"
#include "platform/KoFiles.h"

namespace {

using namespace TalixTrader;
using TalixTools::kExitFailed;
using TalixTools::kExitOk;
using TalixTools::kExitUsage;

const char* const kProgram = "talix-trader";

// The IOR file is read by anyone who looks for the trader: not secret.
constexpr mode_t kIorFileMode = 0644;

int runTrader(const tTraderConfig& config) {
  // Block the stop signals in every thread (the ORB's threads inherit the mask); the main
  // thread waits for them below.
  const sigset_t stopSignals = TalixTools::SignalSet({SIGINT, SIGTERM});
  TalixTools::BlockSignals(stopSignals);

  std::vector<std::string> orbArgs{kProgram};
  if (!config.endpoint.empty()) {
    orbArgs.push_back("-ORBendPoint");
    orbArgs.push_back(config.endpoint);
  }
  orbArgs.insert(orbArgs.end(), config.orbArgs.begin(), config.orbArgs.end());
  std::vector<char*> orbArgv;
  for (auto& a : orbArgs) orbArgv.push_back(a.data());
  orbArgv.push_back(nullptr);
  int orbArgc = static_cast<int>(orbArgs.size());

  std::vector<const char*> traderArgv{kProgram};
  for (const auto& a : config.traderArgs) traderArgv.push_back(a.c_str());

  CORBA::ORB_var orb;
  std::unique_ptr<Trader::CTrader> trader;
  int status = kExitOk;
  try {
    orb = CORBA::ORB_init(orbArgc, orbArgv.data(), "omniORB4");
    CORBA::Object_var obj = orb->resolve_initial_references("RootPOA");
    PortableServer::POA_var root = PortableServer::POA::_narrow(obj.in());
    trader = Trader::CTraderFactory::create_trader(orb, root, static_cast<int>(traderArgv.size()),
                                                   traderArgv.data());
    PortableServer::POAManager_var manager = root->the_POAManager();
    manager->activate();

    CORBA::String_var ior = orb->object_to_string(trader->trading_components().lookup_if());
    if (config.iorFile.empty()) {
      std::cout << ior.in() << std::endl;
    } else {
      const std::string error =
          KoFiles::WriteFileAtomically(config.iorFile, std::string(ior.in()) + "\n", kIorFileMode);
      if (!error.empty()) {
        std::cerr << kProgram << ": " << error << "\n";
        status = kExitFailed;
      }
    }
    if (status == kExitOk) TalixTools::WaitForSignal(stopSignals);
  } catch (const Trader::InvalidOption& e) {
    std::cerr << kProgram << ": " << e.what() << "\n";
    status = kExitUsage;
  } catch (const CORBA::SystemException& e) {
    std::cerr << kProgram << ": " << TalixTools::DescribeException(e) << "\n";
    status = kExitFailed;
  } catch (const CORBA::Exception& e) {
    std::cerr << kProgram << ": " << e._name() << "\n";
    status = kExitFailed;
  }

  // Stop: no new requests, wait for those running, then release the trader and the ORB.
  try {
    if (!CORBA::is_nil(orb.in())) orb->shutdown(true);
    trader.reset();
    if (!CORBA::is_nil(orb.in())) orb->destroy();
  } catch (const CORBA::Exception& e) {
    std::cerr << kProgram << ": while stopping: " << e._name() << "\n";
    if (status == kExitOk) status = kExitFailed;
  }
  if (!config.iorFile.empty() && status == kExitOk) std::remove(config.iorFile.c_str());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  return TalixTools::RunTool(kProgram, argc, argv, &ParseTraderArguments, &TraderUsageText,
                             &runTrader);
}
