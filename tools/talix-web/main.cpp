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
#include "CViewPoller.h"
#include "CWebServer.h"
#include "ServiceStatus.h"
#include "ToolCommon.h"
#include "WebOptions.h"
#include "logging/LoggerUtils.h"
#include "net/KoNetUtils.h"
#include "platform/CKoRegistry.h"
#include "platform/KoPorting.h"

namespace {

using namespace TalixWeb;

const char* const kProgram = "talix-web";
const char* const kListenerPOAName = "TalixWebPOA";
// Two-way calls to the local trader give up after this long.
constexpr unsigned kTraderTimeoutMs = 2500;

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
  return set;
}

template <class Interface, class Servant>
void JoinGroup(CORBA::ORB_ptr orb, Miop::CGroupAdapter& adapter, PortableServer::POA_ptr poa,
               const std::string& url, Servant* servant) {
  typename Interface::_var_type group = Miop::ResolveGroup<Interface>(orb, url.c_str());
  PortableServer::ObjectId_var id = adapter.create_id_for_reference(group);
  adapter.activate_object_with_id(poa, id.in(), servant);
}

int Serve(tWebConfig config) {
  if (config.interfaceAddress.empty())
    config.interfaceAddress =
        CKoRegistry().FindStringEntry({"Discovery"}, "IPAddressOnTalixSubNet");
  const std::string discoveryUrl = std::string(Miop::kDiscoveryGroupUrlPrefix) +
                                   KoNetUtils::GetMulticastAddrDiscovery() + ":" +
                                   KoNetUtils::GetMulticastAddrDiscoveryPort();
  const std::string loggerUrl = std::string(KoLogger::kLoggerGroupURLPrefix) +
                                KoNetUtils::GetMulticastAddrLogger() + ":" +
                                KoNetUtils::GetMulticastAddrLoggerPort();
  const std::string runtimeFolder = ServiceRuntimeFolder();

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

  CORBA::Object_var rootObject = orb.get()->resolve_initial_references("RootPOA");
  PortableServer::POA_var root = PortableServer::POA::_narrow(rootObject);
  PortableServer::POAManager_var manager = root->the_POAManager();
  PortableServer::POA_var poa = Miop::CreateGroupPoa(root, kListenerPOAName, manager, false);
  manager->activate();

  Miop::tReceiveOptions receive;
  receive.interfaceAddress = config.interfaceAddress;
  int status = TalixTools::kExitOk;
  {
    Miop::CGroupAdapter adapter(orb.get(), receive);
    PortableServer::Servant_var<CRB_DiscoveryListener> discovery(new CRB_DiscoveryListener(view));
    PortableServer::Servant_var<CRB_LogListener> logger(new CRB_LogListener(view));
    try {
      JoinGroup<Talix::Discovery>(orb.get(), adapter, poa, discoveryUrl, discovery.in());
      JoinGroup<Talix::Logger>(orb.get(), adapter, poa, loggerUrl, logger.in());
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
        const sigset_t waited = StopSignals();
        int sig = 0;
        while (sigwait(&waited, &sig) != 0) {
        }
      }
      server.Stop();
      serving.join();
      poller.Stop();
      if (!served) {
        std::cerr << kProgram << ": the server failed" << std::endl;
        status = TalixTools::kExitFailed;
      }
    }
    adapter.shutdown();
  }
  root->destroy(true, true);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // Every thread started later inherits this mask: only sigwait takes them.
  const sigset_t waited = StopSignals();
  pthread_sigmask(SIG_BLOCK, &waited, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const tWebParseResult parsed = ParseWebArguments(std::vector<std::string>(argv + 1, argv + argc));
  const int early = TalixTools::FinishParse(kProgram, parsed, &WebUsageText);
  if (early != TalixTools::kRunTool) return early;
  return TalixTools::RunReportingExceptions(kProgram, [&] { return Serve(parsed.config); });
}
