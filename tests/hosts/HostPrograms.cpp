/*
 * Builds command lines for the service and the hosts app, runs them on a test host through
 * CTestNetwork, and turns exit codes and printed text into return values. Long-running programs go
 * through Start, which yields a pid; queries go through Run and end before their result is read.
 */
#include "HostPrograms.h"

#include <fstream>
#include <sstream>

namespace TalixTest {

namespace {

std::string OrDefault(const std::string& log, const char* kind, int host) {
  return log.empty() ? kind + std::to_string(host) : log;
}

}  // namespace

pid_t StartService(CTestNetwork& net, int host, const std::string& log,
                   const std::vector<std::string>& prefix) {
  // The prefix comes first so that the wrapper launches the service: {"env", "A=1"} runs env A=1
  // <service>.
  std::vector<std::string> argv = prefix;
  argv.push_back(TALIX_SERVICE_PATH);
  return net.Start(host, argv, OrDefault(log, "service", host));
}

bool ServiceReady(CTestNetwork& net, int host, int timeoutMs) {
  // The run itself may take a little longer than the wait it is told.
  return net.Run(host, {TALIX_HOSTS_APP, "ready", std::to_string(timeoutMs)}, nullptr,
                 timeoutMs + 5000) == 0;
}

pid_t StartHostsApp(CTestNetwork& net, int host, const std::vector<std::string>& args,
                    const std::string& log) {
  std::vector<std::string> argv{TALIX_HOSTS_APP};
  argv.insert(argv.end(), args.begin(), args.end());
  return net.Start(host, argv, OrDefault(log, "app", host));
}

std::string HostsAppOutput(CTestNetwork& net, int host, const std::vector<std::string>& args) {
  std::vector<std::string> argv{TALIX_HOSTS_APP};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  net.Run(host, argv, &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

bool HeldOffers(CTestNetwork& net, int host, std::vector<tHeldOffer>& offers,
                const std::string& constr) {
  offers.clear();
  std::string out;
  if (net.Run(host, {TALIX_HOSTS_APP, "query", constr}, &out) != 0) return false;
  std::istringstream in(out);
  std::string word;
  tHeldOffer o;
  // Fields are split at blanks, so none may contain one. Other words are skipped, and a record cut
  // short ends the loop without being added.
  while (in >> word)
    if (word == "offer" && in >> o.type >> o.hostID >> o.offerID >> o.host) offers.push_back(o);
  return true;
}

std::map<std::string, std::multiset<std::string>> TypesByHost(CTestNetwork& net, int host) {
  std::map<std::string, std::multiset<std::string>> byHost;
  std::vector<tHeldOffer> offers;
  // A failed query looks the same here as a trader without offers.
  if (HeldOffers(net, host, offers))
    for (const auto& o : offers) byHost[o.hostID].insert(o.type);
  return byHost;
}

long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // stol skips the padding and stops at the unit: "VmRSS:  5120 kB" gives 5120.
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace TalixTest
