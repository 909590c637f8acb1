// make demo: a small studio on this machine to look at. Three test hosts,
// a discovery service on each, a few offers published with talix-publish;
// prints what talix-offers and the doctor say on the first host, then serves
// talix-web there, reachable from this machine, until Ctrl-C removes it all.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HostPrograms.h"
#include "TestNetwork.h"

namespace {

constexpr int kHosts = 3;
// Every host copies the others' offers within two ping periods.
constexpr auto kSettleTimeout = std::chrono::seconds(45);
constexpr int kWebPort = 8642;

struct tOffer {
  int host;
  const char* type;
  const char* name;
};
const tOffer kOffers[] = {{0, "Talix_Workstations", "control-room"},
                          {1, "Talix_Varos", "desk-a"},
                          {1, "Talix_Workstations", "edit-1"},
                          {2, "Talix_Varos", "desk-b"}};

int lineCount(const std::string& text) {
  int lines = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

int run() {
  if (!CTestNetwork::Available()) {
    std::cerr << "make demo: needs root and iproute2 (it builds network namespaces)\n";
    return 1;
  }
  // Ctrl-C and the like end the wait below; the network is removed on the way out.
  sigset_t stop;
  sigemptyset(&stop);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop, sig);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  CTestNetwork net(kHosts);
  std::cout << "demo: " << kHosts << " test hosts, logs in " << net.WorkDir() << "\n";
  for (int host = 0; host < kHosts; ++host) {
    if (TalixTest::StartService(net, host) <= 0 || !TalixTest::ServiceReady(net, host)) {
      std::cerr << "demo: the service of host " << host << " did not start:\n"
                << net.ReadLog("service" + std::to_string(host));
      return 1;
    }
    std::cout << "demo: host " << host << " " << net.Address(host) << " " << net.HostID(host)
              << ": service ready\n";
  }
  int published = 0;
  for (const tOffer& offer : kOffers)
    net.Start(offer.host,
              {TALIX_PUBLISH_PATH, offer.type, std::string("User_Assigned_Name=") + offer.name},
              "publish" + std::to_string(published++));

  std::cout << "demo: waiting for every host's offers to reach host 0..." << std::endl;
  std::string hosts;
  const auto end = std::chrono::steady_clock::now() + kSettleTimeout;
  while (std::chrono::steady_clock::now() < end) {
    hosts.clear();
    net.Run(0, {TALIX_OFFERS_PATH, "hosts"}, &hosts);
    if (lineCount(hosts) >= kHosts) break;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  std::cout << "\n$ talix-offers hosts        # on host 0\n" << hosts;

  const std::string doctor = TALIX_DOCTOR_PATH;
  if (doctor.empty() || access(doctor.c_str(), X_OK) != 0) {
    std::cout << "\n(talix-doctor is not built, so there is no doctor's report)\n";
  } else {
    std::string report;
    net.Run(0, {doctor}, &report);
    std::cout << "\n$ talix-doctor              # on host 0\n" << report;
  }

  const std::string address = net.LinkToMachine(0);
  if (address.empty() ||
      net.Start(0, {TALIX_WEB_PATH, "--listen", address + ":" + std::to_string(kWebPort)}, "web") <=
          0) {
    std::cerr << "demo: cannot start talix-web on host 0\n";
    return 1;
  }
  std::cout << "\ndemo: talix-web of host 0: http://" << address << ":" << kWebPort << "/\n"
            << "demo: Ctrl-C removes everything" << std::endl;
  int sig = 0;
  while (sigwait(&stop, &sig) != 0) {
  }
  std::cout << "\ndemo: removing the test hosts" << std::endl;
  return 0;
}

}  // namespace

int main() {
  try {
    return run();
  } catch (const std::exception& ex) {
    std::cerr << "demo: " << ex.what() << "\n";
    return 1;
  }
}
