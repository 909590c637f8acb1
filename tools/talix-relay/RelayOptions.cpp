#include "RelayOptions.h"

#include <algorithm>

#include "ToolCommon.h"

namespace TalixRelay {
namespace {

constexpr auto usageError = &TalixTools::UsageError<tRelayConfig>;

void addOnce(std::vector<tPeer>& peers, const tPeer& peer) {
  if (std::find(peers.begin(), peers.end(), peer) == peers.end()) peers.push_back(peer);
}

}  // namespace

bool ParsePeer(const std::string& word, tPeer& peer, std::string& error) {
  const size_t colon = word.find(':');
  const std::string address = word.substr(0, colon);
  if (!TalixTools::IsIPv4(address)) {
    error = "peer '" + word + "' is not an IPv4 address";
    return false;
  }
  // A relay sends its subnet's requests unmarked to its peers: a multicast or
  // broadcast "peer" would hand them back to a group, where every relay would
  // carry them again.
  const int first = std::stoi(address.substr(0, address.find('.')));
  if (first == 0 || first >= 224) {
    error = "peer '" + word + "' is not a unicast address";
    return false;
  }
  long long port = 0;
  if (colon != std::string::npos &&
      !TalixTools::ParseInteger(word.substr(colon + 1), 1, 65535, port)) {
    error = "peer '" + word + "' has no port from 1 to 65535 after ':'";
    return false;
  }
  peer.address = address;
  peer.port = static_cast<std::uint16_t>(port);
  return true;
}

bool ParsePeerList(const std::string& text, std::vector<tPeer>& peers, std::string& error) {
  std::vector<tPeer> parsed;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find_first_of(" \t,", at);
    const std::string word = text.substr(at, end == std::string::npos ? end : end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    if (word.empty()) continue;
    tPeer peer;
    if (!ParsePeer(word, peer, error)) return false;
    addOnce(parsed, peer);
    if (parsed.size() > kMaxPeers) {
      error = "more than " + std::to_string(kMaxPeers) + " peers";
      return false;
    }
  }
  peers = std::move(parsed);
  return true;
}

std::string RelayUsageText() {
  return "Usage: talix-relay [OPTIONS]\n"
         "Carry discovery between subnets: the pings and leaving notices heard on this\n"
         "subnet's discovery group go to the peer relays over unicast UDP, and those the\n"
         "peers send are multicast here, marked as relayed so that no relay forwards them\n"
         "again. Every relay lists the relays of every other subnet.\n"
         "\n"
         "Options:\n"
         "  --peer ADDR[:PORT]  a peer relay (repeatable; replaces the setting\n"
         "                      Discovery/RelayPeers); PORT defaults to this relay's port\n"
         "  --port PORT         UDP port to listen on for peers (default: setting\n"
         "                      Discovery/RelayPort, else 4244)\n"
         "  --interface IP      IPv4 address to listen on and multicast from (default: the\n"
         "                      stored multicast interface, Discovery/IPAddressOnTalixSubNet)\n"
         "  --control           also carry RebuildDatabase, ForceShutdown,\n"
         "                      GenericSimpleMethod (any command) and GenericComplexMethod,\n"
         "                      both ways; one crosses only between relays that both have\n"
         "                      it (by default a control operation stays in its subnet)\n"
         "  -h, --help          show this text\n"
         "\n"
         "Datagrams from addresses that are not peers are dropped and counted.\n"
         "Runs until SIGINT or SIGTERM. Exit status: 0 stopped by a signal, 1 the relay\n"
         "could not start, 2 usage error.\n";
}

tRelayParseResult ParseRelayArguments(const std::vector<std::string>& args) {
  tRelayParseResult result;
  tRelayConfig& config = result.config;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") {
      result.outcome = tRelayParseResult::eOutcome::kHelp;
      return result;
    }
    if (arg == "--control") {
      config.control = true;
      continue;
    }
    std::string name, value;
    const bool haveValue = TalixTools::SplitOptionWord(arg, name, value);
    if (name != "--peer" && name != "--port" && name != "--interface") {
      if (arg.size() > 1 && arg[0] == '-') return usageError("unknown option '" + name + "'");
      return usageError("unexpected argument '" + arg + "'");
    }
    if (!haveValue) {
      if (i + 1 >= args.size()) return usageError("option '" + name + "' needs a value");
      value = args[++i];
    }
    std::string error;
    if (name == "--peer") {
      tPeer peer;
      if (!ParsePeer(value, peer, error)) return usageError(error);
      addOnce(config.peers, peer);
      if (config.peers.size() > kMaxPeers)
        return usageError("more than " + std::to_string(kMaxPeers) + " peers");
      config.peersGiven = true;
    } else if (name == "--port") {
      long long port = 0;
      if (!TalixTools::ParseInteger(value, 1, 65535, port))
        return usageError("--port must be a number from 1 to 65535");
      config.port = static_cast<std::uint16_t>(port);
    } else {
      if (!TalixTools::IsIPv4(value)) return usageError("--interface must be an IPv4 address");
      config.interfaceAddress = value;
    }
  }
  return result;
}

}  // namespace TalixRelay
