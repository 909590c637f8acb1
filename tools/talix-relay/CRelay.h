// The running relay: its two sockets and its loop. The group socket is joined
// to the discovery group and hears this subnet; the peer socket is bound to
// the relay's address and port, receives from the peers and sends both to the
// peers (so that they see this relay's configured port as the source) and to
// the group (marked requests, TTL 1: they are for this subnet only).
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "CRelayCore.h"
#include "CRelayStatusFile.h"
#include "platform/CFileDescriptor.h"

namespace TalixRelay {

struct tRelayEndpoints {
  in_addr interfaceAddress{};  // INADDR_ANY: the system's choice
  std::uint16_t relayPort = 0;
  in_addr groupAddress{};
  std::uint16_t groupPort = 0;
};

class CRelay {
 public:
  // Opens and binds the sockets and joins the group. Throws std::runtime_error
  // naming the step that failed.
  CRelay(const tRelayEndpoints& endpoints, tRelaySettings settings);
  CRelay(const CRelay&) = delete;
  CRelay& operator=(const CRelay&) = delete;

  // Relays until a signal can be read from signalFd (a signalfd); returns the
  // signal number. Tells the service manager READY=1 first and the counts in
  // STATUS= every few seconds.
  int Run(int signalFd);

  const tRelayCounters& counters() const { return mCore.counters(); }
  // "carried 12 to peers, 30 from peers; dropped 2 (not-a-peer 2)".
  std::string StatusText() const;

 private:
  void Drain(int fd, bool fromGroup);
  void Report(std::chrono::steady_clock::time_point now);

  tRelayEndpoints mEndpoints;
  std::vector<sockaddr_in> mPeers;
  CRelayCore mCore;
  CRelayStatusFile mStatusFile;  // after mPeers, from which it is made
  CFileDescriptor mGroupSocket;
  CFileDescriptor mPeerSocket;
  std::vector<std::uint8_t> mBuffer;
  CRelayCore::tDatagrams mOut;
  unsigned long long mSendErrors = 0;
  int mLastSendErrno = 0;
  unsigned long long mReportedDrops = 0;
  unsigned long long mReportedSendErrors = 0;
  std::chrono::steady_clock::time_point mLastDropLine;
  std::chrono::steady_clock::time_point mLastStatus;
  std::string mLastStatusText;
};

}  // namespace TalixRelay
