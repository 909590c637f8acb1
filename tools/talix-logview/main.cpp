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
#include "CToolGroups.h"
#include "LogViewOptions.h"
#include "ToolCommon.h"
#include "logging/LoggerUtils.h"
#include "net/KoNetUtils.h"
#include "trading/KoCORBAUtils.h"

namespace {

using namespace TalixLogView;

using TalixTools::kExitFailed;
using TalixTools::kExitOk;

const char* const kProgram = "talix-logview";
const char* const kViewerPOAName = "LogViewerPOA";

// Sent to the own process when --count records have been shown; the main thread waits for it
// together with the signals that end the program.
constexpr int kDoneSignal = SIGUSR1;

void SignalDone() {
  kill(getpid(), kDoneSignal);
}

sigset_t WaitedSignals() {
  return TalixTools::SignalSet({SIGINT, SIGTERM, SIGHUP, kDoneSignal});
}

// Fills the settings the user left out from the preferences.
void ResolveDefaults(tLogViewConfig& config) {
  if (config.groupAddress.empty()) config.groupAddress = KoNetUtils::GetMulticastAddrLogger();
  if (config.groupPort.empty()) config.groupPort = KoNetUtils::GetMulticastAddrLoggerPort();
  if (config.interfaceAddress.empty()) {
    config.interfaceAddress = KoCORBAUtils::GetLocalIPAddressOnTalixSubNet();
  }
}

// One line for a failure to join: the group URL's own complaint, or the
// exception's name.
std::string describe(const CORBA::Exception& ex) {
  if (const auto* bad = dynamic_cast<const Miop::BadGroupUrl*>(&ex)) return bad->message();
  if (const auto* sys = CORBA::SystemException::_downcast(&ex))
    return TalixTools::DescribeException(*sys);
  return ex._name();
}

int Run(tLogViewConfig config) {
  ResolveDefaults(config);
  const std::string url =
      std::string(KoLogger::kLoggerGroupURLPrefix) + config.groupAddress + ":" + config.groupPort;
  const bool color = config.color == tColorMode::kAuto && isatty(STDOUT_FILENO) == 1;

  TalixTools::CToolORB toolORB(kProgram);
  CORBA::ORB_ptr orb = toolORB.get();
  int status = kExitOk;
  try {
    TalixTools::CToolGroups groups(orb, kViewerPOAName, config.interfaceAddress);
    PortableServer::Servant_var<CLogViewer> viewer =
        new CLogViewer(config, color, stdout, &SignalDone);
    try {
      Talix::Logger_var group = Miop::ResolveGroup<Talix::Logger>(orb, url.c_str());
      groups.Join(group, viewer.in());
      std::fprintf(stderr, "%s: listening on %s:%s, interface %s\n", kProgram,
                   config.groupAddress.c_str(), config.groupPort.c_str(),
                   config.interfaceAddress.empty() ? "chosen by the system"
                                                   : config.interfaceAddress.c_str());

      TalixTools::WaitForSignal(WaitedSignals());
      if (viewer->outputFailed()) {
        std::fprintf(stderr, "%s: cannot write to standard output\n", kProgram);
        status = kExitFailed;
      }
    } catch (const CORBA::Exception& ex) {
      std::fprintf(stderr, "%s: cannot join the logger group %s: %s\n", kProgram, url.c_str(),
                   describe(ex).c_str());
      status = kExitFailed;
    }
    groups.Stop();
    const Miop::tReceiveStats stats = groups.Stats();
    if (status == kExitOk || viewer->outputFailed()) {
      std::fprintf(stderr, "%s: %lu records shown, %llu malformed datagrams skipped\n", kProgram,
                   viewer->shown(), stats.malformedPackets);
    }
  } catch (const CORBA::Exception& ex) {
    std::fprintf(stderr, "%s: %s\n", kProgram, describe(ex).c_str());
    status = kExitFailed;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  return TalixTools::RunTool(kProgram, argc, argv, WaitedSignals(), &ParseLogViewArguments,
                             &LogViewUsageText, &Run);
}
