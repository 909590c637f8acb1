// The multicast send socket of one group reference.
#include "GroupCore.h"

#include <Miop/MiopPacket.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <stdexcept>

namespace Miop {
namespace {

// Sends one group's messages as multicast datagrams. The constructor checks the options, sets up
// the socket and encodes the group profile once; Send then splits a message into numbered packets
// under a common id. A failure surfaces as a CORBA exception or BadGroupUrl.
const int kMaxTtl = 255;

}  // namespace

CGroupSender::CGroupSender(const tGroupUrl& url, const tSendOptions& options)
    : mUrl(url), mMaxDatagramSize(options.maxDatagramSize) {
  // The options are checked before the socket exists, so these throws have nothing to close. The
  // range also protects the later cast to one octet, where 256 would become 0.
  if (options.ttl < 0 || options.ttl > kMaxTtl)
    throw BadGroupUrl("multicast TTL " + std::to_string(options.ttl) + " is not in 0..255");
  if (options.maxDatagramSize < kMinDatagramSize || options.maxDatagramSize > kMaxDatagramSize)
    throw BadGroupUrl("datagram size " + std::to_string(options.maxDatagramSize) +
                      " is not in 33..65507");
  in_addr outgoing{};
  outgoing.s_addr = htonl(INADDR_ANY);
  if (!options.interfaceAddress.empty() &&
      inet_pton(AF_INET, options.interfaceAddress.c_str(), &outgoing) != 1)
    throw BadGroupUrl("interface address \"" + options.interfaceAddress +
                      "\" is not a dotted IPv4 address");

  mSocket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (mSocket < 0) throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO);
  const unsigned char ttl = static_cast<unsigned char>(options.ttl);
  const unsigned char loop = options.loopback ? 1 : 0;
  bool ok = ::setsockopt(mSocket, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) == 0 &&
            ::setsockopt(mSocket, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) == 0;
  if (ok && !options.interfaceAddress.empty())
    ok = ::setsockopt(mSocket, IPPROTO_IP, IP_MULTICAST_IF, &outgoing, sizeof(outgoing)) == 0;
  if (!ok) {
    ::close(mSocket);
    throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO);
  }
  mTo.sin_family = AF_INET;
  mTo.sin_port = htons(mUrl.port);
  inet_pton(AF_INET, mUrl.address.c_str(), &mTo.sin_addr);
  mProfile = EncodeGroupProfile(mUrl);
}

CGroupSender::~CGroupSender() {
  if (mSocket >= 0) ::close(mSocket);
}

void CGroupSender::Send(const std::vector<std::uint8_t>& message) {
  const std::size_t perPacket = mMaxDatagramSize - kSentHeaderSize;
  // Rounds up: with 1000 octets per packet, a message of 2500 makes 3 packets of 1000, 1000 and
  // 500. An empty message would make none and is refused.
  const std::size_t count = (message.size() + perPacket - 1) / perPacket;
  if (message.empty() || count > kMaxPacketsPerMessage)
    throw CORBA::MARSHAL(0, CORBA::COMPLETED_NO);
  // Shared by all packets of the message, since the receiver groups them by sender and id.
  const tUniqueId id = NextUniqueId();
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t offset = i * perPacket;
    const std::size_t length = std::min(perPacket, message.size() - offset);
    std::uint8_t header[kSentHeaderSize];
    EncodeHeader(header, static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(count), length,
                 id);
    // Header and payload go out as one datagram without first copying the payload next to the
    // header.
    iovec parts[2] = {{header, kSentHeaderSize},
                      {const_cast<std::uint8_t*>(message.data() + offset), length}};
    msghdr datagram{};
    datagram.msg_name = &mTo;
    datagram.msg_namelen = sizeof(mTo);
    datagram.msg_iov = parts;
    datagram.msg_iovlen = 2;
    ssize_t sent;
    do {
      sent = ::sendmsg(mSocket, &datagram, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    // Packets already sent cannot be recalled; a receiver keeps the incomplete message until it
    // expires or is evicted.
    if (sent != static_cast<ssize_t>(kSentHeaderSize + length))
      throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO);
  }
}

}  // namespace Miop
