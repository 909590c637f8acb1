// What a relay decides about each datagram, without sockets: which local
// datagrams go to the peers (unchanged), which peer datagrams are multicast
// here (marked as relayed), and which are dropped, counted by reason. The
// program (CRelay) owns the sockets and feeds this; the fuzz target feeds it
// directly.
//
// Local group -> peers: a request that originated in this subnet (no relayed
// mark) and is carried (Ping, the leaving notice; every discovery operation
// with control) is sent to every peer as the MIOP packets that were received.
// Peer -> local group: a datagram from a configured peer (address and port)
// that completes an unmarked, carried request is multicast with the relayed
// mark added. A marked request never leaves again: one relay hop at most.
#pragma once

#include <netinet/in.h>

#include <Miop/CReassembler.h>
#include <Miop/GiopRequest.h>
#include <Miop/MiopPacket.h>
#include <Miop/RelayMark.h>

#include "CSenderRates.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace TalixRelay {

// Why a datagram or request was not carried.
enum class tDropReason {
  kNotAPeer,         // unicast from an address and port that is no configured peer
  kMalformed,        // not a MIOP packet, or a message that is no well-formed request
  kOtherGroup,       // a request for another group than the discovery group
  kNotCarried,       // an operation the relay does not carry (control operations)
  kAlreadyRelayed,   // a marked request from a peer: it has had its one hop
  kTooManyContexts,  // a request that cannot take one more service context
  kRateLimited,      // over the datagram rate of its sender
  kCount
};
// "not-a-peer", "malformed", ... for STATUS= and the status texts.
const char* DropReasonName(tDropReason reason);

struct tRelayCounters {
  unsigned long long toPeers = 0;      // local requests sent to the peers (once per request)
  unsigned long long fromPeers = 0;    // peer requests multicast here
  unsigned long long relayedSeen = 0;  // marked requests heard on the local group (not forwarded)
  std::array<unsigned long long, static_cast<std::size_t>(tDropReason::kCount)> drops{};
  unsigned long long dropped() const;
};

struct tRelaySettings {
  Miop::tGroupIdentity group;      // the discovery group the requests must address
  std::vector<sockaddr_in> peers;  // who may send to the relay
  bool acceptAnyPeer = false;      // skips the peer check: for the fuzz target only
  bool control = false;            // carry every discovery operation
  // Datagrams each sender (a host of the subnet, a peer) takes per second
  // before dropping; a burst of one second's worth passes. A peer or a second
  // relay of the subnet carries a whole subnet: a thousand hosts ping 143
  // times a second.
  double maxDatagramsPerSecond = 4000;
  // Datagrams all senders of one direction take together per second.
  double maxTotalDatagramsPerSecond = 16000;
  // Senders whose rate is kept at once, in each direction; the one heard
  // least recently is forgotten for a new one.
  std::size_t maxRateSenders = 4096;
  std::size_t maxDatagramSize = 1472;  // of the marked requests multicast here
};

// Not thread-safe: the relay's one loop owns it.
class CRelayCore {
 public:
  using tClock = std::chrono::steady_clock;
  using tDatagrams = std::vector<std::vector<std::uint8_t>>;

  explicit CRelayCore(tRelaySettings settings);

  // A datagram heard on the local group from `from`. Appends to toPeers the
  // datagrams to send to every peer (those of a completed, carried request).
  void FromGroup(const std::uint8_t* data, std::size_t size, const sockaddr_in& from,
                 tClock::time_point now, tDatagrams& toPeers);
  // A datagram received on the peer port from `from`. Appends to toGroup the
  // datagrams to multicast on the local group.
  void FromPeer(const std::uint8_t* data, std::size_t size, const sockaddr_in& from,
                tClock::time_point now, tDatagrams& toGroup);
  // Forgets incomplete messages past the reassembly age. FromGroup and
  // FromPeer do it too; a quiet loop calls this.
  void Expire(tClock::time_point now);

  const tRelayCounters& counters() const { return mCounters; }
  // The last drop: its reason and the sender "address:port" (for log lines).
  tDropReason lastDropReason() const { return mLastDropReason; }
  const std::string& lastDropSender() const { return mLastDropSender; }
  const char* lastDropWhy() const { return mLastDropWhy; }

  bool IsPeer(const sockaddr_in& from) const;

 private:
  // The raw packets of a local message still being reassembled, by packet
  // number, so that it leaves as received.
  struct tRawMessage {
    tClock::time_point firstArrival;
    std::map<std::uint32_t, std::vector<std::uint8_t>> packets;
    std::size_t bytes = 0;
  };

  // Takes one datagram of the sender's rate and decodes the packet; counts
  // the drop and returns false when either fails.
  bool TakeAndDecode(CSenderRates& rates, const std::uint8_t* data, std::size_t size,
                     const sockaddr_in& from, tClock::time_point now, Miop::tPacket& packet);
  void Drop(tDropReason reason, const sockaddr_in& from, const char* why);
  // Checks a complete message; fills request and layout. False = dropped.
  bool Admit(const std::vector<std::uint8_t>& message, const sockaddr_in& from,
             Miop::tParsedRequest& request, Miop::tRequestLayout& layout);
  void RememberRaw(const std::string& key, const Miop::tPacket& packet, const std::uint8_t* data,
                   std::size_t size, tClock::time_point now);
  // The kept packets of the local message that the reassembler completed as
  // message, when they are that whole message (packets 0 to the last, each
  // once, their payloads message); else false. The raw entry is consumed.
  bool TakeRaw(const std::string& key, const std::vector<std::uint8_t>& message,
               tDatagrams& packets);

  tRelaySettings mSettings;
  tRelayCounters mCounters;
  Miop::CReassembler mLocalReassembler;
  Miop::CReassembler mPeerReassembler;
  std::map<std::string, tRawMessage> mRawMessages;
  CSenderRates mLocalRates, mPeerRates;
  std::vector<std::uint8_t> mMessage;
  tDropReason mLastDropReason = tDropReason::kMalformed;
  std::string mLastDropSender;
  const char* mLastDropWhy = "";
};

// "address:port" of a sender.
std::string SenderText(const sockaddr_in& address);

}  // namespace TalixRelay
