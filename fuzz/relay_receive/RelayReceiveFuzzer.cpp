// Fuzzes the relay's receive path with its peer check accepting every sender:
// packet decoding, reassembly, request and mark parsing, the carried-operation
// check and the marking of peer requests.
//
// Input: framed datagrams (../common/FramedDatagrams.h); senders 0 and 1 are
// hosts on the local group, senders 2 and 3 peers. Every request the relay
// multicasts must be one that receivers take: a well-formed, marked request
// of the discovery group.
#include <arpa/inet.h>

#include <Miop/CReassembler.h>
#include <Miop/GiopRequest.h>
#include <Miop/MiopPacket.h>
#include <Miop/MiopTalix.h>
#include <Miop/RelayMark.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "../common/FramedDatagrams.h"
#include "../common/FuzzOrb.h"
#include "CRelayCore.h"

namespace {

using FuzzInput::Orb;

const Miop::tGroupIdentity& DiscoveryGroup() {
  static const Miop::tGroupIdentity group = Miop::IdentityOf(Miop::ParseGroupUrl(
      (std::string(Miop::kDiscoveryGroupUrlPrefix) + "224.1.239.2:4242").c_str()));
  return group;
}

sockaddr_in AddressOf(const std::string& sender) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(4244);
  inet_pton(AF_INET, sender.substr(0, sender.find(':')).c_str(), &a.sin_addr);
  return a;
}

// What a receiver does with the relay's multicast: it must take every request.
void CheckMulticast(const TalixRelay::CRelayCore::tDatagrams& datagrams) {
  Miop::CReassembler receiver;
  std::vector<std::uint8_t> message;
  bool complete = false;
  for (const auto& d : datagrams) {
    Miop::tPacket packet;
    const char* why = nullptr;
    if (!Miop::DecodePacket(d.data(), d.size(), packet, why)) __builtin_trap();
    complete = receiver.Add("relay", packet, Miop::CReassembler::tClock::time_point(), message);
  }
  if (!complete) __builtin_trap();
  Miop::tParsedRequest request;
  Miop::tRequestLayout layout;
  const char* why = nullptr;
  if (!Miop::ParseRequest(message, request, why) || !(request.group == DiscoveryGroup()) ||
      !Miop::LocateServiceContexts(message, layout, why) || !layout.marked ||
      !Miop::ArgumentsWellFormed("Talix::Discovery", message, request))
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Orb();
  TalixRelay::tRelaySettings settings;
  settings.group = DiscoveryGroup();
  settings.acceptAnyPeer = true;
  settings.control = size > 0 && (data[0] & 0x80);
  TalixRelay::CRelayCore relay(settings);
  auto now = TalixRelay::CRelayCore::tClock::time_point();
  TalixRelay::CRelayCore::tDatagrams out;
  FuzzInput::CFramedDatagrams frames(data, size);
  FuzzInput::tDatagram d;
  while (frames.Next(d)) {
    const sockaddr_in from = AddressOf(d.sender);
    const bool fromPeer = d.sender[7] >= '2';  // "10.0.0.<n>:4242"
    out.clear();
    if (fromPeer) {
      relay.FromPeer(d.data, d.size, from, now, out);
      if (!out.empty()) CheckMulticast(out);
    } else {
      relay.FromGroup(d.data, d.size, from, now, out);
      // What goes to the peers is what was received, packet for packet.
      for (const auto& p : out) {
        Miop::tPacket packet;
        const char* why = nullptr;
        if (!Miop::DecodePacket(p.data(), p.size(), packet, why)) __builtin_trap();
      }
    }
    if (d.size > 0) now += std::chrono::milliseconds(d.data[d.size - 1] & 0x7f);  // time passes
  }
  return 0;
}
