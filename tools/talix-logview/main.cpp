// talix-logview: shows the records of the Talix network log.
//
// Joins the logger multicast group (address and port from the multicast settings, interface from
// the stored multicast choice, each overridable) with a Talix::Logger servant and prints one
// flushed line per record. --help goes to stdout, errors to stderr. Exit status: 0 on Ctrl-C
// (SIGINT, SIGTERM, SIGHUP) or after --count records, 1 when the group cannot be joined or standard
// output cannot be written, 2 on a usage error.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <omniORB4/CORBA.h>

#include <Miop/MiopCore.h>
#include <Miop/MiopTalix.h>

#include "CLogViewer.h"
#include "LogViewOptions.h"
#include "logging/LoggerUtils.h"
#include "net/KoNetUtils.h"
#include "platform/CKoRegistry.h"

namespace {

using namespace TalixLogView;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

const char* const kProgram = "talix-logview";
const char* const kViewerPOAName = "LogViewerPOA";

// Sent to the own process when --count records have been shown; the main thread waits for it
// together with the signals that end the program.
constexpr int kDoneSignal = SIGUSR1;

void SignalDone() {
  kill(getpid(), kDoneSignal);
}

sigset_t WaitedSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, kDoneSignal}) sigaddset(&set, sig);
  return set;
}

// Fills the settings the user left out from the preferences.
void ResolveDefaults(tLogViewConfig& config) {
  if (config.groupAddress.empty()) config.groupAddress = KoNetUtils::GetMulticastAddrLogger();
  if (config.groupPort.empty()) config.groupPort = KoNetUtils::GetMulticastAddrLoggerPort();
  if (config.interfaceAddress.empty()) {
    config.interfaceAddress = CKoRegistry().FindStringEntry(std::vector<std::string>{"Discovery"},
                                                            "IPAddressOnTalixSubNet");
  }
}

std::string Describe(const CORBA::Exception& ex) {
  if (const auto* bad = dynamic_cast<const Miop::BadGroupUrl*>(&ex)) return bad->message();
  std::string text = ex._name();
  if (const auto* sys = CORBA::SystemException::_downcast(&ex)) {
    if (const char* minor = sys->NP_minorString()) text += std::string(" (") + minor + ")";
  }
  return text;
}

int Run(tLogViewConfig config) {
  ResolveDefaults(config);
  const std::string url =
      std::string(KoLogger::kLoggerGroupURLPrefix) + config.groupAddress + ":" + config.groupPort;
  const bool color = config.color == eColorMode::kAuto && isatty(STDOUT_FILENO) == 1;

  int orbArgc = 1;
  char orbArg0[] = "talix-logview";
  char* orbArgv[] = {orbArg0, nullptr};
  CORBA::ORB_var orb = CORBA::ORB_init(orbArgc, orbArgv);
  int status = kExitOk;
  try {
    CORBA::Object_var rootObject = orb->resolve_initial_references("RootPOA");
    PortableServer::POA_var root = PortableServer::POA::_narrow(rootObject);
    PortableServer::POAManager_var manager = root->the_POAManager();
    PortableServer::POA_var poa = Miop::CreateGroupPoa(root, kViewerPOAName, manager, false);
    manager->activate();

    Miop::tReceiveOptions receive;
    receive.interfaceAddress = config.interfaceAddress;
    Miop::CGroupAdapter adapter(orb, receive);
    PortableServer::Servant_var<CLogViewer> viewer =
        new CLogViewer(config, color, stdout, &SignalDone);
    try {
      Talix::Logger_var group = Miop::ResolveGroup<Talix::Logger>(orb, url.c_str());
      PortableServer::ObjectId_var id = adapter.create_id_for_reference(group);
      adapter.activate_object_with_id(poa, id.in(), viewer.in());
      std::fprintf(stderr, "%s: listening on %s:%s, interface %s\n", kProgram,
                   config.groupAddress.c_str(), config.groupPort.c_str(),
                   config.interfaceAddress.empty() ? "chosen by the system"
                                                   : config.interfaceAddress.c_str());

      const sigset_t waited = WaitedSignals();
      int sig = 0;
      while (sigwait(&waited, &sig) != 0) {
      }
      if (viewer->outputFailed()) {
        std::fprintf(stderr, "%s: cannot write to standard output\n", kProgram);
        status = kExitFailed;
      }
    } catch (const CORBA::Exception& ex) {
      std::fprintf(stderr, "%s: cannot join the logger group %s: %s\n", kProgram, url.c_str(),
                   Describe(ex).c_str());
      status = kExitFailed;
    }
    adapter.shutdown();
    const Miop::tReceiveStats stats = adapter.stats();
    if (status == kExitOk || viewer->outputFailed()) {
      std::fprintf(stderr, "%s: %lu records shown, %llu malformed datagrams skipped\n", kProgram,
                   viewer->shown(), stats.malformedPackets);
    }
    root->destroy(true, true);
  } catch (const CORBA::Exception& ex) {
    std::fprintf(stderr, "%s: %s\n", kProgram, Describe(ex).c_str());
    status = kExitFailed;
  }
  orb->destroy();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // Every thread the ORB and the adapter start inherits this mask, so the signals that end the
  // program reach only the main thread's sigwait.
  const sigset_t waited = WaitedSignals();
  pthread_sigmask(SIG_BLOCK, &waited, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const tLogViewParseResult parsed =
      ParseLogViewArguments(std::vector<std::string>(argv + 1, argv + argc));
  switch (parsed.outcome) {
    case tLogViewParseResult::eOutcome::kHelp:
      std::cout << LogViewUsageText();
      return kExitOk;
    case tLogViewParseResult::eOutcome::kUsageError:
      std::cerr << kProgram << ": " << parsed.error << "\n" << LogViewUsageText();
      return kExitUsage;
    case tLogViewParseResult::eOutcome::kRun:
      break;
  }
  try {
    return Run(parsed.config);
  } catch (const CORBA::Exception& ex) {
    std::fprintf(stderr, "%s: %s\n", kProgram, Describe(ex).c_str());
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "%s: %s\n", kProgram, ex.what());
  }
  return kExitFailed;
}
