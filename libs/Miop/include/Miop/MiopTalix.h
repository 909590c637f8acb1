// The typed layer of MIOP groups: group references of the system's IDL
// interfaces (Talix::Discovery, Talix::Logger) and the checks a receiver
// makes on their arguments. Built on the generic core of <Miop/MiopCore.h>.
//
// Senders obtain a group reference with ResolveGroup<Interface>(); each one-way
// operation on it leaves as one GIOP 1.2 Request split into MIOP packets.
#pragma once

#include <Miop/GiopRequest.h>
#include <Miop/MiopCore.h>
#include <omniORB4/CORBA.h>
#include <Talix.hh>

#include <cstdint>
#include <vector>

namespace Miop {

// The discovery group's URL up to its address: followed by
// "<address>:<port>".
constexpr const char* kDiscoveryGroupUrlPrefix = "corbaloc:miop:1.0@1.0-TalixDiscovery-1/";

// GenericSimpleMethod's command of the leaving notice on the discovery group:
// a host that stops cleanly says so, and the other hosts drop its copies at
// once instead of after the expiry. Receivers that know only commands 1 and 2
// ignore it. The service sends it; a relay carries it.
constexpr CORBA::Long kLeavingNoticeCommand = 16;

// In place of string_to_object + _unchecked_narrow: a usable group reference
// whose one-way operations go out as MIOP datagrams. Caller owns the result
// (hold it in a _var). Specialised for Talix::Discovery and Talix::Logger.
// Throws CORBA::BAD_PARAM on a bad URL or bad options. One-way calls on the
// result raise CORBA::TRANSIENT when the kernel refuses the datagram; two-way
// calls (_is_a, _non_existent, ...) raise CORBA::NO_IMPLEMENT and send nothing.
// The reference lives in a private POA of the ORB: it stays valid until the
// ORB is destroyed.
template <class Interface>
typename Interface::_ptr_type ResolveGroup(CORBA::ORB_ptr orb, const char* url,
                                           const tSendOptions& options = tSendOptions());

template <>
Talix::Discovery_ptr ResolveGroup<Talix::Discovery>(CORBA::ORB_ptr orb, const char* url,
                                                    const tSendOptions& options);
template <>
Talix::Logger_ptr ResolveGroup<Talix::Logger>(CORBA::ORB_ptr orb, const char* url,
                                              const tSendOptions& options);

// The largest request a receiver takes from each group interface (octets of
// the whole GIOP message); longer ones are dropped during reassembly. A Ping
// is well under 2 KiB; a log record carries seven texts.
constexpr std::size_t kDiscoveryMaxMessageBytes = 64 * 1024;
constexpr std::size_t kLoggerMaxMessageBytes = 256 * 1024;

// True when the arguments of the request are well formed for the named group
// interface ("Talix::Discovery", "Talix::Logger"), so that unmarshalling them
// cannot fail; an unknown operation counts as well formed.
bool ArgumentsWellFormed(const char* interfaceName, const std::vector<std::uint8_t>& message,
                         const tParsedRequest& request);

}  // namespace Miop
