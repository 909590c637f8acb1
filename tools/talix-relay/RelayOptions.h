// Command line of talix-relay, and the peer lists of the command line and of
// the preference "Discovery/RelayPeers".
//
// ParseRelayArguments only reads the words it is given; what comes from the
// preferences (peers, port, interface, group) is filled in by the program, so
// every usage rule can be checked alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ToolOptions.h"

namespace TalixRelay {

// The UDP port a relay listens on for its peers when "Discovery/RelayPort" is
// not set, and the port of a peer given without one.
constexpr std::uint16_t kDefaultRelayPort = 4244;
// Peers one relay sends to: a full mesh of this many subnets is far beyond a
// studio site, and each local datagram is sent once per peer.
constexpr std::size_t kMaxPeers = 64;

struct tPeer {
  std::string address;     // dotted IPv4
  std::uint16_t port = 0;  // 0 = the relay port of this relay
  bool operator==(const tPeer& o) const { return address == o.address && port == o.port; }
};

struct tRelayConfig {
  std::vector<tPeer> peers;      // --peer options, in order
  bool peersGiven = false;       // at least one --peer: the preference is not read
  std::uint16_t port = 0;        // --port; 0 = "Discovery/RelayPort" or kDefaultRelayPort
  std::string interfaceAddress;  // --interface; empty = "Discovery/IPAddressOnTalixSubNet"
  bool control = false;          // --control: carry every discovery operation
};

using tRelayParseResult = TalixTools::tParseResult<tRelayConfig>;

// Reads the arguments after the program name. Never throws for bad input: a
// usage fault comes back as kUsageError with a message naming the fault.
tRelayParseResult ParseRelayArguments(const std::vector<std::string>& args);

// Reads one ADDR[:PORT] word into peer (port 0 when none is given). False,
// with error set, for anything but a dotted unicast IPv4 address (not
// 0.x.x.x, multicast or 240.0.0.0 and above) and a port 1..65535.
bool ParsePeer(const std::string& word, tPeer& peer, std::string& error);

// Reads a peer list: ADDR[:PORT] words separated by spaces, tabs or commas
// (empty words skipped); duplicates are kept once. False, with error naming
// the first bad word, when a word is malformed or there are more than
// kMaxPeers peers.
bool ParsePeerList(const std::string& text, std::vector<tPeer>& peers, std::string& error);

// The text of --help.
std::string RelayUsageText();

}  // namespace TalixRelay
