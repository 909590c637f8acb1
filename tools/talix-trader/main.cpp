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

#include <pthread.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

struct tConfig {
  std::string endpoint;                 // empty: omniORB's default endpoint
  std::string iorFile;                  // empty: standard output
  std::vector<std::string> traderArgs;  // -TS* options with their values
  std::vector<std::string> orbArgs;     // -ORB* options with their values
  bool help = false;
};

// -TS options that take no value.
bool IsTraderFlag(const std::string& arg) {
  return arg == "-TSthreadsafe";
}

void Usage(std::ostream& out) {
  out << "usage: talix-trader [--endpoint <endpoint>] [--ior-file <path>] [-TS<option> "
         "[value]]...\n"
         "                    [-ORB<option> <value>]...\n"
         "Runs a CosTrading trader (standalone: Lookup, Register, Admin, type repository).\n"
         "  --endpoint E   where to listen, e.g. giop:tcp:127.0.0.1:0 (default: omniORB's)\n"
         "  --ior-file P   write the Lookup IOR to P (default: standard output)\n"
         "  -TS...         trader options, e.g. -TSmax_return_card 128 -TSmax_search_card 256\n"
         "  -ORB...        omniORB options, passed on\n"
         "SIGINT or SIGTERM stop it.\n";
}

// Returns false with a message on stderr for a usage error.
bool Parse(int argc, char** argv, tConfig& config) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) {
        std::cerr << "talix-trader: " << arg << " needs a value\n";
        return false;
      }
      into = argv[++i];
      return true;
    };
    if (arg == "--help" || arg == "-h") {
      config.help = true;
    } else if (arg == "--endpoint") {
      if (!value(config.endpoint)) return false;
    } else if (arg == "--ior-file") {
      if (!value(config.iorFile)) return false;
    } else if (arg.rfind("-TS", 0) == 0) {
      config.traderArgs.push_back(arg);
      if (!IsTraderFlag(arg)) {
        std::string v;
        if (!value(v)) return false;
        config.traderArgs.push_back(v);
      }
    } else if (arg.rfind("-ORB", 0) == 0) {
      config.orbArgs.push_back(arg);
      std::string v;
      if (!value(v)) return false;
      config.orbArgs.push_back(v);
    } else {
      std::cerr << "talix-trader: unknown argument " << arg << "\n";
      return false;
    }
  }
  return true;
}

bool WriteIor(const std::string& path, const char* ior) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << ior << "\n";
    if (!out.flush()) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  tConfig config;
  if (!Parse(argc, argv, config)) {
    Usage(std::cerr);
    return kExitUsage;
  }
  if (config.help) {
    Usage(std::cout);
    return 0;
  }

  // Block the stop signals in every thread (the ORB's threads inherit the mask); the main
  // thread waits for them below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::vector<std::string> orbArgs{"talix-trader"};
  if (!config.endpoint.empty()) {
    orbArgs.push_back("-ORBendPoint");
    orbArgs.push_back(config.endpoint);
  }
  orbArgs.insert(orbArgs.end(), config.orbArgs.begin(), config.orbArgs.end());
  std::vector<char*> orbArgv;
  for (auto& a : orbArgs) orbArgv.push_back(a.data());
  orbArgv.push_back(nullptr);
  int orbArgc = static_cast<int>(orbArgs.size());

  std::vector<const char*> traderArgv{"talix-trader"};
  for (const auto& a : config.traderArgs) traderArgv.push_back(a.c_str());

  CORBA::ORB_var orb;
  std::unique_ptr<Trader::CTrader> trader;
  int status = 0;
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
    } else if (!WriteIor(config.iorFile, ior.in())) {
      std::cerr << "talix-trader: cannot write " << config.iorFile << ": " << std::strerror(errno)
                << "\n";
      status = kExitFailure;
    }
    if (status == 0) {
      int signal = 0;
      sigwait(&stopSignals, &signal);
    }
  } catch (const Trader::InvalidOption& e) {
    std::cerr << "talix-trader: " << e.what() << "\n";
    status = kExitUsage;
  } catch (const CORBA::SystemException& e) {
    std::cerr << "talix-trader: CORBA system exception " << e._name() << " (minor " << e.minor()
              << ")\n";
    status = kExitFailure;
  } catch (const CORBA::Exception& e) {
    std::cerr << "talix-trader: CORBA exception " << e._name() << "\n";
    status = kExitFailure;
  }

  // Stop: no new requests, wait for those running, then release the trader and the ORB.
  try {
    if (!CORBA::is_nil(orb.in())) orb->shutdown(true);
    trader.reset();
    if (!CORBA::is_nil(orb.in())) orb->destroy();
  } catch (const CORBA::Exception& e) {
    std::cerr << "talix-trader: while stopping: " << e._name() << "\n";
    if (status == 0) status = kExitFailure;
  }
  if (!config.iorFile.empty() && status == 0) std::remove(config.iorFile.c_str());
  return status;
}
