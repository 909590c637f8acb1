// talix-relay: carry discovery between subnets over unicast.
//
// Parse, fill peers, port, interface and group from the preferences where no
// option gave them, open the sockets, then relay until SIGINT or SIGTERM.
// --help goes to stdout, errors to stderr as one line each. Exit status: 0
// stopped by a signal, 1 the relay could not start, 2 usage error.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/signalfd.h>

#include <iostream>
#include <string>
#include <vector>

#include <Miop/MiopTalix.h>

#include "CRelay.h"
#include "RelayOptions.h"
#include "ToolCommon.h"
#include "net/KoNetUtils.h"
#include "platform/CKoRegistry.h"
#include "platform/KoPrefKeys.h"
#include "trading/KoCORBAUtils.h"

namespace {

using namespace TalixRelay;
using TalixTools::kExitFailed;
using TalixTools::kExitOk;

const char* const kProgram = "talix-relay";

// Carries one line of text from anywhere in run to main, which prints it and exits with
// kExitFailed. It does not derive from std::exception, so the runtime_error handler in run does
// not catch it.
struct tStartError {
  std::string text;
};

// The callers in run take an empty result to mean that the preference is not set.
std::string preference(const char* key) {
  return CKoRegistry().FindStringEntry(std::string(key));
}

// The result of inet_pton is not looked at, so address must already be a valid dotted IPv4; run
// passes only addresses that went through ParsePeer. The port comes in host order and is stored in
// network order.
sockaddr_in socketAddress(const std::string& address, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  return a;
}

// Takes config by value because it fills the gaps in its own copy. The port and interface must be
// final before the peer loop, which uses both to complete peers and to recognise this relay
// itself.
int run(tRelayConfig config) {
  std::string error;
  // A malformed list stops the start instead of running with the peers read so far. An unset
  // preference parses as an empty list, which is why the emptiness check below is separate.
  if (!config.peersGiven &&
      !ParsePeerList(preference(KoPrefKeys::kDiscoveryRelayPeers), config.peers, error))
    throw tStartError{std::string("preference ") + KoPrefKeys::kDiscoveryRelayPeers + ": " + error};
  if (config.peers.empty())
    throw tStartError{std::string("no peers: give --peer or set the preference ") +
                      KoPrefKeys::kDiscoveryRelayPeers};
  // With nothing stored, port keeps kDefaultRelayPort. A stored value that is not a valid port is
  // an error, not a reason to fall back to the default. The message quotes at most 16 characters
  // of it, to stay short.
  if (config.port == 0) {
    const std::string stored = preference(KoPrefKeys::kDiscoveryRelayPort);
    long long port = kDefaultRelayPort;
    if (!stored.empty() && !TalixTools::ParseInteger(stored, 1, 65535, port))
      throw tStartError{std::string("preference ") + KoPrefKeys::kDiscoveryRelayPort + " '" +
                        stored.substr(0, 16) + "' is not a port from 1 to 65535"};
    config.port = static_cast<std::uint16_t>(port);
  }
  // The address may still be empty after this lookup. That is allowed and means listening on every
  // address, so only a non-empty value is checked.
  if (config.interfaceAddress.empty())
    config.interfaceAddress = KoCORBAUtils::GetLocalIPAddressOnTalixSubNet();
  if (!config.interfaceAddress.empty() && !TalixTools::IsIPv4(config.interfaceAddress))
    throw tStartError{std::string("preference ") + KoPrefKeys::kDiscoveryIPAddressOnTalixSubNet +
                      " is not an IPv4 address"};

  // Address and port are joined into a URL and parsed back, so an unusable value of either shows
  // up here as BadGroupUrl, before a socket is opened.
  Miop::tGroupUrl group;
  try {
    group = Miop::ParseGroupUrl((std::string(Miop::kDiscoveryGroupUrlPrefix) +
                                 KoNetUtils::GetMulticastAddrDiscovery() + ":" +
                                 KoNetUtils::GetMulticastAddrDiscoveryPort())
                                    .c_str());
  } catch (const Miop::BadGroupUrl& ex) {
    throw tStartError{std::string("unusable discovery group: ") + ex.message()};
  }

  tRelayEndpoints endpoints;
  endpoints.relayPort = config.port;
  endpoints.groupPort = group.port;
  inet_pton(AF_INET, group.address.c_str(), &endpoints.groupAddress);
  if (!config.interfaceAddress.empty())
    inet_pton(AF_INET, config.interfaceAddress.c_str(), &endpoints.interfaceAddress);
  else
    std::cerr << kProgram << ": no multicast interface stored; listening on every address"
              << std::endl;

  tRelaySettings settings;
  settings.group = Miop::IdentityOf(group);
  settings.control = config.control;
  for (const tPeer& peer : config.peers) {
    const std::uint16_t port = peer.port ? peer.port : config.port;
    if (peer.address == config.interfaceAddress && port == config.port) {
      // Its own datagrams would come back as a peer's and be multicast again.
      std::cerr << kProgram << ": ignoring peer " << peer.address << ":" << port
                << ", this relay itself" << std::endl;
      continue;
    }
    settings.peers.push_back(socketAddress(peer.address, port));
  }
  // Needed besides the earlier check, since the loop may have dropped the only peer.
  if (settings.peers.empty()) throw tStartError{"no peers other than this relay itself"};

  // The signals arrive through a descriptor of the loop, not a handler.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  // SIGHUP is in the set too, so it arrives on the same descriptor instead of ending the process
  // by its default action.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stopSignals, sig);
  // Blocking has to come before the relay starts: an unblocked signal would take its default
  // action and kill the process, and the final status line would be lost.
  sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
  CFileDescriptor signals(signalfd(-1, &stopSignals, SFD_CLOEXEC));
  if (signals.get() < 0) throw tStartError{"no signal descriptor"};

  try {
    // The settings are moved into the relay and must not be used after this, so the message below
    // reads config and group instead.
    CRelay relay(endpoints, std::move(settings));
    std::cerr << kProgram << ": relaying " << group.address << ":" << group.port << " on "
              << (config.interfaceAddress.empty() ? "*" : config.interfaceAddress) << ":"
              << config.port << " with " << config.peers.size() << " peers" << std::endl;
    // Blocks until the relay stops. The status text is fetched while relay is still in scope.
    relay.Run(signals.get());
    std::cerr << kProgram << ": stopped; " << relay.StatusText() << std::endl;
  } catch (const std::runtime_error& ex) {
    // Covers both the construction and the run: a runtime_error from either ends with exit status
    // 1.
    throw tStartError{ex.what()};
  }
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const tRelayParseResult parsed = ParseRelayArguments(args);
  // Any result other than kRunTool is already the exit status, so the relay starts only for a
  // command line that asks for it.
  const int early = TalixTools::FinishParse(kProgram, parsed, RelayUsageText);
  if (early != TalixTools::kRunTool) return early;
  try {
    return run(parsed.config);
  } catch (const tStartError& error) {
    std::cerr << kProgram << ": " << error.text << std::endl;
    return kExitFailed;
  }
}
