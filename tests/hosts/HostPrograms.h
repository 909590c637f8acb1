// The discovery service and the hosts app (HostsApp.cpp) on the hosts of a
// CTestNetwork: what the hosts tests, the soak and the demo start there and
// read back. Every process is started through the network, which tracks it.
#pragma once

#include <sys/types.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "TestNetwork.h"

namespace TalixTest {

// A service comes up within this on a loaded machine.
constexpr int kServiceReadyTimeoutMs = 30000;

// One offer of the hosts app's "query" answer.
struct tHeldOffer {
  std::string type, hostID, offerID, host;
};

// Starts the host's discovery service behind prefix (a wrapper program and
// its arguments, when given); it logs to log, "service<host>" when empty.
pid_t StartService(CTestNetwork& net, int host, const std::string& log = "",
                   const std::vector<std::string>& prefix = {});
// True once the host's service answers (the hosts app's "ready"), waiting at
// most timeoutMs.
bool ServiceReady(CTestNetwork& net, int host, int timeoutMs = kServiceReadyTimeoutMs);
// Starts the hosts app with args ({"export", type...}, {"follow", type});
// it logs to log, "app<host>" when empty.
pid_t StartHostsApp(CTestNetwork& net, int host, const std::vector<std::string>& args,
                    const std::string& log = "");
// Runs the hosts app to completion; its standard output without trailing
// blanks and newlines.
std::string HostsAppOutput(CTestNetwork& net, int host, const std::vector<std::string>& args);
// The offers of the host's trader that match constr; false when the trader
// did not answer.
bool HeldOffers(CTestNetwork& net, int host, std::vector<tHeldOffer>& offers,
                const std::string& constr = "TRUE");
// The types held per Host_ID in the host's trader, one entry per offer;
// empty when the trader did not answer.
std::map<std::string, std::multiset<std::string>> TypesByHost(CTestNetwork& net, int host);

// The resident memory of a process, -1 when it is gone.
long ResidentKiB(pid_t pid);

}  // namespace TalixTest
