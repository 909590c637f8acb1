// Reassembly of MIOP packets into whole GIOP messages, with firm bounds.
//
// States of one message (keyed on sender address and unique id):
//   absent --first packet--> incomplete --all of 0..last present--> complete (handed out,
//   forgotten) incomplete --packet beyond the known last, conflicting duplicate or
//                count, size or packet limit exceeded--> broken (forgotten at once)
//   incomplete --older than the age bound, or evicted as the oldest when the
//                message or byte bound is reached--> forgotten
// A single-packet message never enters the table. Exact duplicates are ignored.
#pragma once

#include <Miop/MiopPacket.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Miop {

struct tReassemblyLimits {
  std::size_t maxIncompleteMessages = 64;                      // messages held at once
  std::size_t maxHeldBytes = 8u * 1024u * 1024u;               // payload octets held at once
  std::size_t maxMessageBytes = 1024u * 1024u;                 // octets of one message
  std::uint32_t maxPacketsPerMessage = kMaxPacketsPerMessage;  // packets of one message
  std::chrono::milliseconds maxAge{1000};  // an incomplete message is kept this long
};

// Not thread-safe: one owner (the receiver thread) calls it.
class CReassembler {
 public:
  using tClock = std::chrono::steady_clock;

  explicit CReassembler(const tReassemblyLimits& limits = tReassemblyLimits());

  // Adds one decoded packet from sender (any text that names the sender, e.g.
  // "address:port"). Returns true and fills message (in order, and its byte
  // order in littleEndian) when the packet completes a message. Messages
  // dropped on the way are counted in droppedMessages().
  bool Add(const std::string& sender, const tPacket& packet, tClock::time_point now,
           std::vector<std::uint8_t>& message);
  // The same with a tighter bound on this message's size (the smaller of
  // maxMessageBytes and the limits' own bound applies).
  bool Add(const std::string& sender, const tPacket& packet, tClock::time_point now,
           std::vector<std::uint8_t>& message, std::size_t maxMessageBytes);

  // Forgets incomplete messages older than the age bound. Add() does this too.
  void Expire(tClock::time_point now);

  std::size_t incompleteMessages() const { return mMessages.size(); }
  std::size_t heldBytes() const { return mHeldBytes; }
  unsigned long long droppedMessages() const { return mDropped; }

 private:
  struct tPartial {
    tClock::time_point firstArrival;
    std::map<std::uint32_t, std::vector<std::uint8_t>> packets;
    std::size_t bytes = 0;
    std::uint32_t count = 0;  // number_of_packets given by the sender, 0 = unknown
    bool lastKnown = false;
    std::uint32_t lastNumber = 0;
  };
  using tKey = std::pair<std::string, std::string>;  // sender, unique id

  void Forget(std::map<tKey, tPartial>::iterator it);
  // Forgets the oldest incomplete message other than keep (counted as
  // dropped); false when there is none.
  bool EvictOldest(std::map<tKey, tPartial>::const_iterator keep);

  tReassemblyLimits mLimits;
  std::map<tKey, tPartial> mMessages;
  std::size_t mHeldBytes = 0;
  unsigned long long mDropped = 0;
};

}  // namespace Miop
