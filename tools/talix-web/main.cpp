// talix-web: a read-only web page of the Talix network for technicians.
//
// Joins the discovery and log groups to hear pings, leaving notices and log
// records itself, reads what the local discovery service publishes (status
// file, metrics, trader) and serves it as a page with live updates. --help
// goes to stdout, errors to stderr. Exit status: 0 after SIGINT, SIGTERM or
// SIGHUP; 1 when it cannot serve or join the groups; 2 on a usage error.
#include <signal.h>

#include <iostream>
#include <thread>
#include <vector>

#include <Miop/MiopCore.h>
#include <Miop/MiopTalix.h>

#include "CGroupListeners.h"
#include "CNetworkView.h"
#include "CToolGroups.h"
#include "CViewPoller.h"
#include "CWebServer.h"
#include "ToolCommon.h"
#include "WebOptions.h"
#include "logging/LoggerUtils.h"
#include "net/KoNetUtils.h"
#include "net/KoPortingHost.h"
#include "trading/KoCORBAUtils.h"

namespace {

using namespace TalixWeb;

const char* const kProgram = "talix-web";
const char* const kListenerPOAName = "TalixWebPOA";
// Two-way calls to the local trader give up after this long.
constexpr unsigned kTraderTimeoutMs = 2500;

sigset_t StopSignals() {
  return TalixTools::SignalSet({SIGINT, SIGTERM, SIGHUP});
}

int Serve(tWebConfig config) {
  if (config.interfaceAddress.empty())
    config.interfaceAddress = KoCORBAUtils::GetLocalIPAddressOnTalixSubNet();
  const std::string discoveryUrl = std::string(Miop::kDiscoveryGroupUrlPrefix) +
                                   KoNetUtils::GetMulticastAddrDiscovery() + ":" +
                                   KoNetUtils::GetMulticastAddrDiscoveryPort();
  const std::string loggerUrl = std::string(KoLogger::kLoggerGroupURLPrefix) +
                                KoNetUtils::GetMulticastAddrLogger() + ":" +
                                KoNetUtils::GetMulticastAddrLoggerPort();
  const std::string runtimeFolder = TalixTools::StatusFolder();

  TalixTools::CToolORB orb(kProgram);
  omniORB::setClientCallTimeout(kTraderTimeoutMs);
  omniORB::setClientConnectTimeout(kTraderTimeoutMs);

  CNetworkView view;
  view.SetOwnHost(KoPorting::GetLocalHostUniqueID(), KoPorting::GetLocalHostName());
  CWebServer server(view, runtimeFolder);
  const int port = server.Bind(config.listenAddress, config.port);
  if (port < 0) {
    std::cerr << kProgram << ": cannot listen on " << config.listenAddress << ":" << config.port
              << std::endl;
    return TalixTools::kExitFailed;
  }

  int status = TalixTools::kExitOk;
  {
    TalixTools::CToolGroups groups(orb.get(), kListenerPOAName, config.interfaceAddress);
    PortableServer::Servant_var<CRB_DiscoveryListener> discovery(new CRB_DiscoveryListener(view));
    PortableServer::Servant_var<CRB_LogListener> logger(new CRB_LogListener(view));
    try {
      Talix::Discovery_var discoveryGroup =
          Miop::ResolveGroup<Talix::Discovery>(orb.get(), discoveryUrl.c_str());
      groups.Join(discoveryGroup, discovery.in());
      Talix::Logger_var loggerGroup =
          Miop::ResolveGroup<Talix::Logger>(orb.get(), loggerUrl.c_str());
      groups.Join(loggerGroup, logger.in());
    } catch (const CORBA::Exception& ex) {
      std::cerr << kProgram << ": cannot join the discovery and log groups: " << ex._name()
                << std::endl;
      status = TalixTools::kExitFailed;
    }
    if (status == TalixTools::kExitOk) {
      CViewPoller poller(orb.get(), view, runtimeFolder);
      poller.Start();
      bool served = true;
      std::thread serving([&] { served = server.Run(); });
      if (server.WaitRunning(std::chrono::seconds(5))) {
        std::cerr << kProgram << ": serving http://" << config.listenAddress << ":" << port
                  << "/ (groups joined on "
                  << (config.interfaceAddress.empty() ? "the default interface"
                                                      : config.interfaceAddress)
                  << ")" << std::endl;
        TalixTools::WaitForSignal(StopSignals());
      }
      server.Stop();
      serving.join();
      poller.Stop();
      if (!served) {
        std::cerr << kProgram << ": the server failed" << std::endl;
        status = TalixTools::kExitFailed;
      }
    }
    groups.Stop();
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  return TalixTools::RunTool(kProgram, argc, argv, StopSignals(), &ParseWebArguments, &WebUsageText,
                             &Serve);
}
