// The relayed mark: a GIOP service context that a relay (talix-relay) adds to
// a group request it carried from another subnet and multicasts on its own.
// A relay never forwards a marked request again, so a request crosses at most
// one relay hop whatever the mesh of relays. ORBs skip service contexts they
// do not know, so a receiver that ignores the mark takes the request as any
// other.
//
// Context id: the vendor service context id "TLX" (0x544C58) in the upper 24
// bits, context 0x01 in the low byte. Context data: a CDR encapsulation of
//   unsigned long version (kRelayedMarkVersion)
//   string        the relay that sent the request over unicast, "address:port"
#pragma once

#include <omniORB4/CORBA.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Miop {

constexpr CORBA::ULong kRelayedMarkContextId = 0x544C5801;
constexpr CORBA::ULong kRelayedMarkVersion = 1;
// Longest relay text a mark carries ("255.255.255.255:65535" and room).
constexpr std::size_t kMaxRelayTextChars = 64;
// Service contexts a request may carry for a receiver to read it (the group
// adapter refuses more); a request already at the bound cannot be marked.
constexpr CORBA::ULong kMaxMarkableContexts = 63;

// Where the service contexts of a GIOP 1.2 request lie, and whether one of
// them is the relayed mark.
struct tRequestLayout {
  bool littleEndian = false;
  std::size_t contextsOffset = 0;  // the sequence's count (4-aligned)
  std::size_t contextsEnd = 0;     // just past the last context
  CORBA::ULong contextCount = 0;
  std::size_t bodyOffset = 0;  // the arguments, 8-aligned (the message size when none)
  bool marked = false;
  std::string relay;  // with marked: the mark's relay text
};

// Reads the layout of a request that ParseRequest accepted. Returns false and
// sets why (static text) for a header it cannot walk or a malformed mark.
// Never throws, never reads outside the message.
bool LocateServiceContexts(const std::vector<std::uint8_t>& message, tRequestLayout& out,
                           const char*& why);

// The same request with the relayed mark naming relay appended to its service
// contexts and the arguments moved to the next 8-aligned offset (their octets
// unchanged: GIOP 1.2 aligns the body on 8 from the message start, the
// largest alignment of CDR). layout: from LocateServiceContexts on message,
// not marked, with fewer than kMaxMarkableContexts contexts. Throws
// std::length_error when relay is longer than kMaxRelayTextChars.
std::vector<std::uint8_t> AddRelayedMark(const std::vector<std::uint8_t>& message,
                                         const tRequestLayout& layout, const std::string& relay);

// The data of a relayed mark (the context's octets): false when malformed or
// of another version. Never throws.
bool ReadRelayedMark(const std::uint8_t* data, std::size_t size, std::string& relay);

}  // namespace Miop
