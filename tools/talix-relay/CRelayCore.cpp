/*
 * Turns each datagram of either direction into the datagrams to send on, or a counted drop. Both
 * directions charge the sender's rate, decode one packet, feed their own reassembler and put a
 * completed message through Admit and the carried-operation test. Local packets leave byte for
 * byte, so those of multi-packet messages are kept beside the reassembler until it completes the
 * message. Peer requests are marked and cut into new packets instead. Both directions share
 * mMessage, the raw store and the counters, so calls must not overlap.
 */
#include "CRelayCore.h"

#include <arpa/inet.h>

#include <Miop/MiopPacket.h>
#include <Miop/MiopTalix.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace TalixRelay {
namespace {

// Local messages of several packets whose raw packets are kept at once, and
// how long: the reassembler's own bounds.
constexpr std::size_t kMaxRawMessages = 64;
constexpr std::chrono::milliseconds kRawMessageMaxAge{1000};
constexpr std::size_t kMaxRawMessageBytes = 2 * Miop::kDiscoveryMaxMessageBytes;

// Indexed by the enum's value, so the order must follow tDropReason: kOtherGroup is 2 and gives
// "other-group". The assertion below checks the number of names, not their order.
const char* const kReasonNames[] = {"not-a-peer",  "malformed",       "other-group",
                                    "not-carried", "already-relayed", "too-many-contexts",
                                    "rate-limited"};
static_assert(sizeof(kReasonNames) / sizeof(kReasonNames[0]) ==
                  static_cast<std::size_t>(tDropReason::kCount),
              "one name per drop reason");

// The sender's address and port as raw octets: the reassembly key.
std::string senderKey(const sockaddr_in& from) {
  // Always six bytes, both fields in network order. The fixed length lets FromGroup append a
  // packet id without two different pairs giving the same key.
  std::string key(reinterpret_cast<const char*>(&from.sin_addr), sizeof(from.sin_addr));
  key.append(reinterpret_cast<const char*>(&from.sin_port), sizeof(from.sin_port));
  return key;
}

bool controlOperation(const std::string& op) {
  return op == "RebuildDatabase" || op == "ForceShutdown" || op == "GenericSimpleMethod" ||
         op == "GenericComplexMethod";
}

// True for the operations a relay carries: pings and leaving notices, and
// with control every operation of the discovery group. request: parsed from
// message, its arguments checked as well formed.
bool carried(const std::vector<std::uint8_t>& message, const Miop::tParsedRequest& request,
             bool control) {
  // Passes with or without control; controlOperation does not list it.
  if (request.operation == "Ping") return true;
  if (control) return controlOperation(request.operation);
  if (request.operation != "GenericSimpleMethod") return false;
  try {
    // Without control the operation name is not enough: the first argument, a Long, must be the
    // leaving command. A body that cannot be read as one throws, and the request counts as not
    // carried.
    auto body = Miop::OpenBody(message, request);
    CORBA::Long command;
    command <<= *body;
    return command == Miop::kLeavingNoticeCommand;
  } catch (const CORBA::SystemException&) {
    return false;
  }
}

}  // namespace

const char* DropReasonName(tDropReason reason) {
  // kCount and anything beyond it give "?" instead of an index past the table.
  const auto index = static_cast<std::size_t>(reason);
  return index < static_cast<std::size_t>(tDropReason::kCount) ? kReasonNames[index] : "?";
}

unsigned long long tRelayCounters::dropped() const {
  unsigned long long sum = 0;
  for (auto n : drops) sum += n;
  return sum;
}

std::string SenderText(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
  // The port is stored in network order: the bytes 0x1F 0x90 print as 8080.
  return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

// The rates read mSettings, not the parameter, which has been moved from by then; this needs
// mSettings declared before them in the class. Each direction has its own budget, so a flood on
// one side does not use up the other's.
CRelayCore::CRelayCore(tRelaySettings settings)
    : mSettings(std::move(settings)),
      mLocalRates(mSettings.maxDatagramsPerSecond, mSettings.maxTotalDatagramsPerSecond,
                  mSettings.maxRateSenders),
      mPeerRates(mSettings.maxDatagramsPerSecond, mSettings.maxTotalDatagramsPerSecond,
                 mSettings.maxRateSenders) {}

bool CRelayCore::IsPeer(const sockaddr_in& from) const {
  for (const auto& peer : mSettings.peers)
    if (peer.sin_addr.s_addr == from.sin_addr.s_addr && peer.sin_port == from.sin_port) return true;
  return false;
}

// Keeps the pointer why, not a copy of the text, so it must point to text that outlives the call,
// such as a literal.
void CRelayCore::Drop(tDropReason reason, const sockaddr_in& from, const char* why) {
  ++mCounters.drops[static_cast<std::size_t>(reason)];
  mLastDropReason = reason;
  mLastDropSender = SenderText(from);
  mLastDropWhy = why;
}

// Parsing comes first because the later checks read request. On true, the callers go on to use
// layout for the relayed mark and the number of service contexts.
bool CRelayCore::Admit(const std::vector<std::uint8_t>& message, const sockaddr_in& from,
                       Miop::tParsedRequest& request, Miop::tRequestLayout& layout) {
  const char* why = "";
  if (!Miop::ParseRequest(message, request, why) ||
      !Miop::LocateServiceContexts(message, layout, why)) {
    Drop(tDropReason::kMalformed, from, why);
    return false;
  }
  if (!(request.group == mSettings.group)) {
    Drop(tDropReason::kOtherGroup, from, "a request for another group");
    return false;
  }
  if (!Miop::ArgumentsWellFormed("Talix::Discovery", message, request)) {
    Drop(tDropReason::kMalformed, from, "malformed arguments");
    return false;
  }
  return true;
}

void CRelayCore::RememberRaw(const std::string& key, const Miop::tPacket& packet,
                             const std::uint8_t* data, std::size_t size, tClock::time_point now) {
  auto it = mRawMessages.find(key);
  if (it == mRawMessages.end()) {
    // A new message pushes out the one that began earliest, even if that one is still incoming;
    // should it complete later, TakeRaw finds no whole set and it is dropped.
    if (mRawMessages.size() >= kMaxRawMessages) {
      auto oldest = std::min_element(mRawMessages.begin(), mRawMessages.end(),
                                     [](const auto& a, const auto& b) {
                                       return a.second.firstArrival < b.second.firstArrival;
                                     });
      mRawMessages.erase(oldest);
    }
    // The arrival time is set here once and not renewed by later packets, so a slow trickle cannot
    // keep an entry alive past its age.
    it = mRawMessages.emplace(key, tRawMessage{now, {}, 0}).first;
  }
  tRawMessage& raw = it->second;
  // A packet number seen before: an exact duplicate (the reassembler ignores
  // it) or a conflicting one (the reassembler breaks the message, and the
  // check of TakeRaw refuses what is kept here).
  if (raw.packets.count(packet.packetNumber)) return;
  // The reassembler drops a message past its size bound; its raw packets
  // (headers and all) go at twice that.
  if (raw.bytes + size > kMaxRawMessageBytes) {
    mRawMessages.erase(it);
    return;
  }
  raw.packets.emplace(packet.packetNumber, std::vector<std::uint8_t>(data, data + size));
  raw.bytes += size;
}

bool CRelayCore::TakeRaw(const std::string& key, const std::vector<std::uint8_t>& message,
                         tDatagrams& packets) {
  auto it = mRawMessages.find(key);
  if (it == mRawMessages.end()) return false;
  // Moved out and erased before any check, so a refused entry does not linger to mix with a later
  // message of the same key.
  tRawMessage raw = std::move(it->second);
  mRawMessages.erase(it);
  // The raw store and the reassembler forget on their own bounds: what is kept
  // here may lack the first packets of the message (a tail) or hold those of
  // an earlier, broken one. Only the whole message leaves.
  std::size_t offset = 0;
  std::uint32_t expected = 0;
  // The map runs in packet number order, so the payloads can be compared with the message front to
  // back. Payloads of 1000 and 400 bytes move offset to 1000, then 1400, which must be the
  // message's size. Packets 0 and 2 fail at the second, where 1 is expected.
  for (const auto& numbered : raw.packets) {
    Miop::tPacket packet;
    const char* why = "";
    const auto& bytes = numbered.second;
    if (numbered.first != expected++ ||
        !Miop::DecodePacket(bytes.data(), bytes.size(), packet, why))
      return false;
    // offset never exceeds message.size(), so the subtraction cannot wrap, and the length is
    // checked before memcmp reads.
    if (packet.payloadSize > message.size() - offset ||
        (packet.payloadSize > 0 &&
         std::memcmp(packet.payload, message.data() + offset, packet.payloadSize) != 0))
      return false;
    offset += packet.payloadSize;
  }
  // Catches kept packets that match the message but end before it does.
  if (offset != message.size()) return false;
  packets.clear();
  for (auto& numbered : raw.packets) packets.push_back(std::move(numbered.second));
  return true;
}

bool CRelayCore::TakeAndDecode(CSenderRates& rates, const std::uint8_t* data, std::size_t size,
                               const sockaddr_in& from, tClock::time_point now,
                               Miop::tPacket& packet) {
  // Charged before decoding, so malformed datagrams use up their sender's rate too.
  if (!rates.Take(from.sin_addr.s_addr, now)) {
    Drop(tDropReason::kRateLimited, from, "over the datagram rate of its sender");
    return false;
  }
  const char* why = "";
  if (!Miop::DecodePacket(data, size, packet, why)) {
    Drop(tDropReason::kMalformed, from, why);
    return false;
  }
  return true;
}

void CRelayCore::FromGroup(const std::uint8_t* data, std::size_t size, const sockaddr_in& from,
                           tClock::time_point now, tDatagrams& toPeers) {
  Miop::tPacket packet;
  if (!TakeAndDecode(mLocalRates, data, size, from, now, packet)) return;
  const std::string sender = senderKey(from);
  // A message of one packet skips the raw store: the datagram in hand is all there is to forward.
  const bool single = packet.packetNumber == 0 && packet.last;
  const std::string rawKey = sender + packet.id;
  // Must come before Add: the packet that completes the message has to be in the store when
  // TakeRaw collects it.
  if (!single) RememberRaw(rawKey, packet, data, size, now);
  if (!mLocalReassembler.Add(sender, packet, now, mMessage, Miop::kDiscoveryMaxMessageBytes)) {
    // No message is complete yet; the call is used to clear out aged entries, so the store shrinks
    // even while traffic keeps the loop busy.
    Expire(now);
    return;
  }
  tDatagrams packets;
  if (single) {
    packets.emplace_back(data, data + size);
  } else if (!TakeRaw(rawKey, mMessage, packets)) {
    Drop(tDropReason::kMalformed, from, "packets of the message were not kept");
    return;
  }
  Miop::tParsedRequest request;
  Miop::tRequestLayout layout;
  if (!Admit(mMessage, from, request, layout)) return;
  if (layout.marked) {
    // Carried here by a relay (this one or another of the subnet): its hop is spent.
    ++mCounters.relayedSeen;
    return;
  }
  if (!carried(mMessage, request, mSettings.control)) {
    Drop(tDropReason::kNotCarried, from, "an operation this relay does not carry");
    return;
  }
  // Counts requests, not datagrams: one that came in three packets adds 1 here and three entries
  // to toPeers.
  ++mCounters.toPeers;
  for (auto& p : packets) toPeers.push_back(std::move(p));
}

void CRelayCore::FromPeer(const std::uint8_t* data, std::size_t size, const sockaddr_in& from,
                          tClock::time_point now, tDatagrams& toGroup) {
  // Nothing of a stranger's datagram is read.
  if (!mSettings.acceptAnyPeer && !IsPeer(from)) {
    Drop(tDropReason::kNotAPeer, from, "not a configured peer");
    return;
  }
  Miop::tPacket packet;
  if (!TakeAndDecode(mPeerRates, data, size, from, now, packet)) return;
  // The key includes the port, so two peers behind one address are reassembled apart, though they
  // share one rate, which goes by address alone.
  if (!mPeerReassembler.Add(senderKey(from), packet, now, mMessage,
                            Miop::kDiscoveryMaxMessageBytes))
    return;
  Miop::tParsedRequest request;
  Miop::tRequestLayout layout;
  if (!Admit(mMessage, from, request, layout)) return;
  // Unlike on the local side, where a marked request is expected and merely counted, one from a
  // peer is a drop.
  if (layout.marked) {
    Drop(tDropReason::kAlreadyRelayed, from, "a request that was relayed already");
    return;
  }
  if (!carried(mMessage, request, mSettings.control)) {
    Drop(tDropReason::kNotCarried, from, "an operation this relay does not carry");
    return;
  }
  // Checked before marking because the mark takes up one more service context.
  if (layout.contextCount >= Miop::kMaxMarkableContexts) {
    Drop(tDropReason::kTooManyContexts, from, "no room for the relayed mark");
    return;
  }
  try {
    // The mark names the peer the request came from. It changes the message's bytes, so the
    // received packets no longer fit and the result is cut anew under a fresh id, in datagrams
    // bounded by maxDatagramSize.
    const std::vector<std::uint8_t> marked =
        Miop::AddRelayedMark(mMessage, layout, SenderText(from));
    auto packets = Miop::FragmentMessage(marked.data(), marked.size(), Miop::NextUniqueId(),
                                         mSettings.maxDatagramSize);
    for (auto& p : packets) toGroup.push_back(std::move(p));
  } catch (const std::exception&) {
    Drop(tDropReason::kMalformed, from, "the marked request cannot be sent");
    return;
  }
  // Reached only when the marked packets are queued; a request that failed to be marked or cut
  // counts as a drop instead.
  ++mCounters.fromPeers;
}

void CRelayCore::Expire(tClock::time_point now) {
  mLocalReassembler.Expire(now);
  mPeerReassembler.Expire(now);
  for (auto it = mRawMessages.begin(); it != mRawMessages.end();) {
    // Strictly greater: an entry exactly 1000 ms old stays, one of 1001 ms goes. erase returns the
    // next entry, hence no increment in that branch.
    if (now - it->second.firstArrival > kRawMessageMaxAge)
      it = mRawMessages.erase(it);
    else
      ++it;
  }
}

}  // namespace TalixRelay
