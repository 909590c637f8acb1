// The receiving socket of a multicast group, as every receiver of the
// discovery and log groups opens it (the group adapter, talix-relay), and the
// bounds of reading it.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

namespace Miop {

// Datagrams read from one socket per wake of a receiver: a flood on one group
// cannot starve the others or the receiver's timers.
constexpr int kMaxDatagramsPerWake = 256;
// Room for one datagram, octets.
constexpr std::size_t kReceiveBufferSize = 65536;
// SO_RCVBUF wish, octets (the kernel may cap it).
constexpr int kSocketReceiveBuffer = 1 << 20;

// A non-blocking UDP socket bound to group:port and joined to group on the
// interface with address joinInterface (INADDR_ANY: the system's choice),
// that receives only the groups it joined. Several processes of one host
// may open the same group and port. Returns the descriptor, owned by the
// caller, or -1 with errno set.
int OpenGroupReceiveSocket(in_addr group, std::uint16_t port, in_addr joinInterface);

}  // namespace Miop
