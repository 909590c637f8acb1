/*
 * Opens a non-blocking UDP socket, binds it to a multicast group and joins that group on one
 * interface; when a required step fails it returns -1 with errno set.
 */
#include <Miop/GroupSocket.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace Miop {

int OpenGroupReceiveSocket(in_addr group, std::uint16_t port, in_addr joinInterface) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1, zero = 0;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  // Bound to the group rather than to INADDR_ANY, so the socket does not get datagrams sent to the
  // port under other addresses.
  local.sin_addr = group;
  ip_mreq join{};
  join.imr_multiaddr = group;
  join.imr_interface = joinInterface;
  const bool ok = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) == 0 &&
                  ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) == 0 &&
                  ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof(join)) == 0;
  if (!ok) {
    // close may overwrite errno, so the cause of the failed step is kept across it.
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  // Without this, Linux hands the socket every group any socket of the host
  // joined on that port.
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof(zero));
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketReceiveBuffer, sizeof(kSocketReceiveBuffer));
  return fd;
}

}  // namespace Miop
