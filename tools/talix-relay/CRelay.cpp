/*
 * Moves datagrams between a multicast group and a list of peers, in a single loop around poll. The
 * constructor opens one socket that receives from the group and another that receives from peers
 * and sends in both directions. Run waits on both and on a signal descriptor; Drain reads a ready
 * socket, lets mCore fill mOut and sends the result; Report then publishes the counters. The
 * buffers and counters are shared without locks, so all of this belongs to one thread.
 */
#include "CRelay.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include <Miop/GroupSocket.h>

namespace TalixRelay {
namespace {

const int kPollIntervalMs = 1000;  // longest sleep between expiry checks
using Miop::kMaxDatagramsPerWake;
using Miop::kReceiveBufferSize;
using Miop::kSocketReceiveBuffer;
const unsigned char kRelayedTtl = 1;  // relayed requests stay in this subnet
constexpr std::chrono::seconds kDropLinePeriod{10};
constexpr std::chrono::seconds kStatusPeriod{5};

// Reads errno, so call it straight after the failed call, before another one can overwrite it.
std::runtime_error failure(const std::string& step) {
  return std::runtime_error(step + ": " + std::strerror(errno));
}

}  // namespace

// Members are initialised in the order the class declares them, whatever the order here. mPeers
// has to come before mCore, which is given settings to move from, and before mStatusFile, which
// reads mPeers.
CRelay::CRelay(const tRelayEndpoints& endpoints, tRelaySettings settings)
    : mEndpoints(endpoints),
      mPeers(settings.peers),
      mCore(std::move(settings)),
      mStatusFile(CRelayStatusFile::DefaultPath(), SenderText([&endpoints] {
                    sockaddr_in local{};
                    local.sin_addr = endpoints.interfaceAddress;
                    local.sin_port = htons(endpoints.relayPort);
                    return local;
                  }()),
                  mPeers, std::chrono::steady_clock::now()),
      mBuffer(kReceiveBufferSize) {
  // The host's own discovery service listens on the same group and port.
  mGroupSocket = CFileDescriptor(Miop::OpenGroupReceiveSocket(
      endpoints.groupAddress, endpoints.groupPort, endpoints.interfaceAddress));
  if (mGroupSocket.get() < 0)
    throw failure("joining the discovery group on port " + std::to_string(endpoints.groupPort));
  {
    // Drain calls recvfrom until it fails, so a blocking socket would stall the whole loop there.
    CFileDescriptor fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) throw failure("peer socket");
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = endpoints.interfaceAddress;
    local.sin_port = htons(endpoints.relayPort);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0)
      throw failure("binding the relay port " + SenderText(local));
    // This TTL applies to multicast sends only. Datagrams to unicast addresses keep the system's
    // default, so they can still cross routers.
    const unsigned char ttl = kRelayedTtl, loop = 1;
    // Loop on: a discovery service on the relay's own host hears the relayed
    // requests too; the relay itself skips them by their mark.
    if (::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) != 0 ||
        ::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) != 0)
      throw failure("multicast options");
    // With INADDR_ANY no interface is named, and the system's routing picks the one that group
    // datagrams leave by.
    if (endpoints.interfaceAddress.s_addr != htonl(INADDR_ANY) &&
        ::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_IF, &endpoints.interfaceAddress,
                     sizeof(endpoints.interfaceAddress)) != 0)
      throw failure("multicast interface");
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &kSocketReceiveBuffer,
                 sizeof(kSocketReceiveBuffer));
    mPeerSocket = std::move(fd);
  }
}

// The text depends on the counters alone, so unchanged counters give an equal string; Report
// relies on that to skip a repeated status.
std::string CRelay::StatusText() const {
  const tRelayCounters& c = mCore.counters();
  std::string text = "carried " + std::to_string(c.toPeers) + " to peers, " +
                     std::to_string(c.fromPeers) + " from peers; dropped " +
                     std::to_string(c.dropped());
  std::string reasons;
  // The index is cast to tDropReason, so the array's slots must follow the enum's values.
  for (std::size_t i = 0; i < c.drops.size(); ++i) {
    if (c.drops[i] == 0) continue;
    if (!reasons.empty()) reasons += ", ";
    reasons +=
        std::string(DropReasonName(static_cast<tDropReason>(i))) + " " + std::to_string(c.drops[i]);
  }
  if (!reasons.empty()) text += " (" + reasons + ")";
  if (mSendErrors) text += "; " + std::to_string(mSendErrors) + " sends failed";
  return text;
}

// The limit per call keeps a flood on one socket from holding up the other socket, the signals and
// the expiry. Whatever is left unread makes the next poll return at once.
void CRelay::Drain(int fd, bool fromGroup) {
  for (int n = 0; n < kMaxDatagramsPerWake; ++n) {
    sockaddr_in from{};
    socklen_t fromLength = sizeof(from);
    // MSG_TRUNC returns the datagram's full length even when it did not fit, so got may exceed the
    // buffer; the min below keeps size within the bytes actually stored.
    const ssize_t got = ::recvfrom(fd, mBuffer.data(), mBuffer.size(), MSG_TRUNC,
                                   reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (got < 0) return;  // EAGAIN: drained; anything else: next round
    // A datagram longer than the buffer was cut: MIOP's length check drops it.
    const std::size_t size = std::min(static_cast<std::size_t>(got), mBuffer.size());
    const auto now = std::chrono::steady_clock::now();
    mOut.clear();
    if (fromGroup) {
      // Each datagram in mOut goes to each peer: 2 datagrams and 3 peers make 6 sends. A failed
      // send is counted and the rest still go out.
      mCore.FromGroup(mBuffer.data(), size, from, now, mOut);
      for (const auto& datagram : mOut)
        for (std::size_t i = 0; i < mPeers.size(); ++i) {
          if (::sendto(mPeerSocket.get(), datagram.data(), datagram.size(), 0,
                       reinterpret_cast<const sockaddr*>(&mPeers[i]), sizeof(mPeers[i])) < 0) {
            ++mSendErrors;
            mLastSendErrno = errno;
          } else {
            mStatusFile.NoteSent(i);
          }
        }
    } else {
      // Noted before mCore judges the datagram, so the status file hears of it even if it is then
      // dropped.
      mStatusFile.NoteReceived(from, now);
      mCore.FromPeer(mBuffer.data(), size, from, now, mOut);
      sockaddr_in group{};
      group.sin_family = AF_INET;
      group.sin_addr = mEndpoints.groupAddress;
      group.sin_port = htons(mEndpoints.groupPort);
      // Sent through the peer socket because the TTL, loop and interface options were set on that
      // one.
      for (const auto& datagram : mOut)
        if (::sendto(mPeerSocket.get(), datagram.data(), datagram.size(), 0,
                     reinterpret_cast<const sockaddr*>(&group), sizeof(group)) < 0) {
          ++mSendErrors;
          mLastSendErrno = errno;
        }
    }
  }
}

void CRelay::Report(std::chrono::steady_clock::time_point now) {
  const tRelayCounters& c = mCore.counters();
  // One line per period at most, whatever a sender of garbage does.
  if (now - mLastDropLine >= kDropLinePeriod &&
      (c.dropped() != mReportedDrops || mSendErrors != mReportedSendErrors)) {
    // The counters run from the start, so the last reported total is subtracted: 130 now with 100
    // reported prints 30.
    const unsigned long long drops = c.dropped() - mReportedDrops;
    if (drops)
      std::cerr << "talix-relay: dropped " << drops << " datagrams or requests; the last from "
                << mCore.lastDropSender() << ": " << DropReasonName(mCore.lastDropReason()) << " ("
                << mCore.lastDropWhy() << ")" << std::endl;
    if (mSendErrors != mReportedSendErrors)
      std::cerr << "talix-relay: " << (mSendErrors - mReportedSendErrors)
                << " sends failed, the last: " << std::strerror(mLastSendErrno) << std::endl;
    // These totals move only when the period has passed and something is new, so drops in between
    // are not lost: one that comes 3 s after a line is counted in the next.
    mReportedDrops = c.dropped();
    mReportedSendErrors = mSendErrors;
    mLastDropLine = now;
  }
  const std::string fileError = mStatusFile.Update(c, mSendErrors, now);
  if (!fileError.empty()) std::cerr << "talix-relay: " << fileError << std::endl;
  if (now - mLastStatus >= kStatusPeriod) {
    const std::string text = StatusText();
    if (text != mLastStatusText) {
      sd_notify(0, ("STATUS=" + text).c_str());
      mLastStatusText = text;
    }
    mLastStatus = now;
  }
}

// Returns the number of the signal that ended the loop and throws if poll fails for a reason other
// than EINTR. The caller must have blocked the signals that signalFd reports, or their normal
// action would still take place.
int CRelay::Run(int signalFd) {
  sd_notify(0, "READY=1");
  // Starting 10 s in the past satisfies both the 10 s and the 5 s period, so the first Report can
  // print and send a status at once.
  mLastDropLine = mLastStatus = std::chrono::steady_clock::now() - kDropLinePeriod;
  for (;;) {
    pollfd fds[3] = {
        {signalFd, POLLIN, 0}, {mGroupSocket.get(), POLLIN, 0}, {mPeerSocket.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 3, kPollIntervalMs);
    if (ready < 0 && errno != EINTR) throw failure("poll");
    // Looked at before the sockets, so waiting datagrams do not delay a stop.
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (::read(signalFd, &info, sizeof(info)) == sizeof(info)) {
        sd_notify(0, ("STOPPING=1\nSTATUS=" + StatusText()).c_str());
        return static_cast<int>(info.ssi_signo);
      }
    }
    if (fds[1].revents & POLLIN) Drain(mGroupSocket.get(), true);
    if (fds[2].revents & POLLIN) Drain(mPeerSocket.get(), false);
    // A timeout also gets here, so expiry and reports go on while no datagrams arrive.
    const auto now = std::chrono::steady_clock::now();
    mCore.Expire(now);
    Report(now);
  }
}

}  // namespace TalixRelay
