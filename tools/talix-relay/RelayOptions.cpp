/*
 * Turns the relay's command line and its peer lists into a checked tRelayConfig. One option table
 * drives both the parsing and the help text. The --peer option and the list reader share
 * ParsePeer, so a peer meets the same rules from either source. Faults come back as text for the
 * caller to print or wrap. No defaults are filled in here: a port that was not given stays 0 and
 * is settled later by the program.
 */
#include "RelayOptions.h"

#include <algorithm>

#include "ToolCommon.h"

namespace TalixRelay {
namespace {

// Compares address and port as parsed and appends only what is new, so the peers keep the order in
// which they were first given.
void addOnce(std::vector<tPeer>& peers, const tPeer& peer) {
  if (std::find(peers.begin(), peers.end(), peer) == peers.end()) peers.push_back(peer);
}

}  // namespace

bool ParsePeer(const std::string& word, tPeer& peer, std::string& error) {
  const size_t colon = word.find(':');
  const std::string address = word.substr(0, colon);
  // This check has to come before the stoi below, which throws on text that does not start with a
  // number.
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

// Collects into a local list and hands it over only when the whole text is good, replacing what
// peers held. Empty text succeeds with an empty list.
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
    // Checked after addOnce, so repeats do not count towards the limit: the 65th distinct peer is
    // the one that fails.
    if (parsed.size() > kMaxPeers) {
      error = "more than " + std::to_string(kMaxPeers) + " peers";
      return false;
    }
  }
  peers = std::move(parsed);
  return true;
}

namespace {

// --peer, repeatable: each adds one peer (kept once).
std::string storePeer(tRelayConfig& config, const std::string&, const std::string& value) {
  tPeer peer;
  std::string error;
  if (!ParsePeer(value, peer, error)) return error;
  addOnce(config.peers, peer);
  if (config.peers.size() > kMaxPeers) return "more than " + std::to_string(kMaxPeers) + " peers";
  config.peersGiven = true;
  return std::string();
}

// Built once, on the first call. The port range starts at 1, which keeps 0 free to mean "not
// given" in tRelayConfig.
const TalixTools::tOptionTable<tRelayConfig>& relayOptions() {
  static const TalixTools::tOptionTable<tRelayConfig> table = {
      {{"--peer", nullptr, "ADDR[:PORT]",
        "a peer relay (repeatable; replaces the setting\n"
        "Discovery/RelayPeers); PORT defaults to this relay's port"},
       &storePeer},
      {{"--port", nullptr, "PORT",
        "UDP port to listen on for peers (default: setting\n"
        "Discovery/RelayPort, else 4244)"},
       TalixTools::StoreNumber(&tRelayConfig::port, 1, 65535)},
      {{"--interface", nullptr, "IP",
        "IPv4 address to listen on and multicast from (default: the\n"
        "stored multicast interface, Discovery/IPAddressOnTalixSubNet)"},
       TalixTools::StoreIPv4(&tRelayConfig::interfaceAddress)},
      {{"--control", nullptr, nullptr,
        "also carry RebuildDatabase, ForceShutdown,\n"
        "GenericSimpleMethod (any command) and GenericComplexMethod,\n"
        "both ways; one crosses only between relays that both have\n"
        "it (by default a control operation stays in its subnet)"},
       TalixTools::SetFlag(&tRelayConfig::control)},
  };
  return table;
}

}  // namespace

std::string RelayUsageText() {
  return TalixTools::UsageText(
      "Usage: talix-relay [OPTIONS]\n"
      "Carry discovery between subnets: the pings and leaving notices heard on this\n"
      "subnet's discovery group go to the peer relays over unicast UDP, and those the\n"
      "peers send are multicast here, marked as relayed so that no relay forwards them\n"
      "again. Every relay lists the relays of every other subnet.\n"
      "\n"
      "Options:\n",
      relayOptions(),
      "Datagrams from addresses that are not peers are dropped and counted.\n"
      "Runs until SIGINT or SIGTERM. Exit status: 0 stopped by a signal, 1 the relay\n"
      "could not start, 2 usage error.\n");
}

tRelayParseResult ParseRelayArguments(const std::vector<std::string>& args) {
  return TalixTools::ParseCommandLine(args, relayOptions());
}

}  // namespace TalixRelay
