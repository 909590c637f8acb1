// Bounded reassembly of MIOP packets.
#include <Miop/CReassembler.h>

#include <algorithm>
#include <cstring>

namespace Miop {

// Collects packets by sender and id until a message is whole, within limits on count, octets and
// age. Add expires old messages, makes room by evicting the oldest, checks the packet against what
// is held and joins the pieces once none is missing. mHeldBytes has to stay the sum of the stored
// payloads, which is why removal goes through Forget.
CReassembler::CReassembler(const tReassemblyLimits& limits) : mLimits(limits) {}

// Leaves mDropped alone, because completed messages are removed this way too.
void CReassembler::Forget(std::map<tKey, tPartial>::iterator it) {
  mHeldBytes -= it->second.bytes;
  mMessages.erase(it);
}

// Passing end() as keep spares no message. False means that nothing could be evicted, which is
// what ends the callers' loops.
bool CReassembler::EvictOldest(std::map<tKey, tPartial>::const_iterator keep) {
  auto oldest = mMessages.end();
  for (auto it = mMessages.begin(); it != mMessages.end(); ++it)
    if (it != keep &&
        (oldest == mMessages.end() || it->second.firstArrival < oldest->second.firstArrival))
      oldest = it;
  if (oldest == mMessages.end()) return false;
  Forget(oldest);
  ++mDropped;
  return true;
}

void CReassembler::Expire(tClock::time_point now) {
  for (auto it = mMessages.begin(); it != mMessages.end();) {
    // Age counts from the first packet, so later ones do not prolong a message's life.
    if (now - it->second.firstArrival > mLimits.maxAge) {
      // Steps on before the erase, which invalidates the iterator to the removed entry.
      auto gone = it++;
      Forget(gone);
      ++mDropped;
    } else {
      ++it;
    }
  }
}

bool CReassembler::Add(const std::string& sender, const tPacket& packet, tClock::time_point now,
                       std::vector<std::uint8_t>& message) {
  return Add(sender, packet, now, message, mLimits.maxMessageBytes);
}

bool CReassembler::Add(const std::string& sender, const tPacket& packet, tClock::time_point now,
                       std::vector<std::uint8_t>& message, std::size_t maxMessageBytes) {
  Expire(now);
  const std::size_t messageBound = std::min(maxMessageBytes, mLimits.maxMessageBytes);
  if (packet.packetNumber >= mLimits.maxPacketsPerMessage ||
      packet.numberOfPackets > mLimits.maxPacketsPerMessage || packet.payloadSize > messageBound) {
    ++mDropped;
    return false;
  }
  // A message of one packet is handed over directly and never takes up room in the table.
  if (packet.packetNumber == 0 && packet.last) {
    message.assign(packet.payload, packet.payload + packet.payloadSize);
    return true;
  }

  const tKey key(sender, packet.id);
  auto it = mMessages.find(key);
  if (it == mMessages.end()) {
    while (mMessages.size() >= mLimits.maxIncompleteMessages && EvictOldest(mMessages.end())) {
    }
    while (mHeldBytes + packet.payloadSize > mLimits.maxHeldBytes && EvictOldest(mMessages.end())) {
    }
    if (mHeldBytes + packet.payloadSize > mLimits.maxHeldBytes ||
        mLimits.maxIncompleteMessages == 0) {
      ++mDropped;
      return false;
    }
    tPartial fresh;
    fresh.firstArrival = now;
    fresh.count = packet.numberOfPackets;
    it = mMessages.emplace(key, std::move(fresh)).first;
  }
  tPartial& partial = it->second;

  auto broken = [&]() {
    // Leaves it and partial dangling, so callers have to return straight away.
    Forget(it);
    ++mDropped;
    return false;
  };
  const auto existing = partial.packets.find(packet.packetNumber);
  if (existing != partial.packets.end()) {
    const bool same =
        existing->second.size() == packet.payloadSize &&
        (packet.payloadSize == 0 ||
         std::memcmp(existing->second.data(), packet.payload, packet.payloadSize) == 0);
    return same ? false : broken();  // an exact duplicate is ignored
  }
  if (partial.count != packet.numberOfPackets) return broken();
  if (packet.last) {
    if (partial.lastKnown && partial.lastNumber != packet.packetNumber) return broken();
    // With packet 5 held, a last packet numbered 3 contradicts it and the whole message goes.
    if (!partial.packets.empty() && partial.packets.rbegin()->first > packet.packetNumber)
      return broken();
    partial.lastKnown = true;
    partial.lastNumber = packet.packetNumber;
  } else if (partial.lastKnown && packet.packetNumber >= partial.lastNumber) {
    return broken();
  }
  if (partial.bytes + packet.payloadSize > messageBound) return broken();
  // Make room by dropping other messages, never the one being filled.
  while (mHeldBytes + packet.payloadSize > mLimits.maxHeldBytes && EvictOldest(it)) {
  }
  if (mHeldBytes + packet.payloadSize > mLimits.maxHeldBytes) return broken();

  partial.packets.emplace(
      packet.packetNumber,
      std::vector<std::uint8_t>(packet.payload, packet.payload + packet.payloadSize));
  partial.bytes += packet.payloadSize;
  mHeldBytes += packet.payloadSize;

  // Numbers are unique and none exceeds lastNumber, so the count alone proves completeness: a last
  // number of 4 needs 5 packets.
  if (!partial.lastKnown || partial.packets.size() != std::size_t(partial.lastNumber) + 1)
    return false;
  message.clear();
  message.reserve(partial.bytes);
  // The map is ordered by packet number, so the order of arrival does not matter.
  for (const auto& piece : partial.packets)
    message.insert(message.end(), piece.second.begin(), piece.second.end());
  Forget(it);
  return true;
}

}  // namespace Miop
