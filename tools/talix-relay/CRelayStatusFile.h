// The relay's status file, <runtime folder>/talix/relay.json: what the relay
// carried and dropped, and when each peer was last heard, so that a doctor
// can tell a relay whose peers are silent. Rewritten every 2 s (write a
// temporary file, then rename) and removed when the relay stops. Layout:
//   {"schema":1, "written_unix":<wall clock s>, "pid":n, "running_s":s,
//    "listen":"address:port",
//    "peers":[{"peer":"address:port", "last_heard_age_s":s or null,
//              "sent":datagrams, "received":datagrams}],
//    "carried":{"to_peers":requests, "from_peers":requests},
//    "dropped":{"<reason>":n}}
// Not thread-safe: the relay's one loop owns it.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <string>
#include <vector>

#include "CRelayCore.h"

namespace TalixRelay {

// How often the file is rewritten.
constexpr std::chrono::seconds kStatusFilePeriod{2};

class CRelayStatusFile {
 public:
  using tClock = std::chrono::steady_clock;

  // path: the file to keep; empty = keep none (no private runtime folder).
  // listen: this relay's "address:port"; peers: in the order the relay sends.
  CRelayStatusFile(std::string path, std::string listen, const std::vector<sockaddr_in>& peers,
                   tClock::time_point start);
  // Removes the file.
  ~CRelayStatusFile();
  CRelayStatusFile(const CRelayStatusFile&) = delete;
  CRelayStatusFile& operator=(const CRelayStatusFile&) = delete;

  // <runtime folder>/talix/relay.json, the folder made (mode 0700) when
  // missing; empty when there is no private runtime folder or the folder
  // cannot be made.
  static std::string DefaultPath();

  // A datagram arrived from `from` (ignored unless it is a peer).
  void NoteReceived(const sockaddr_in& from, tClock::time_point now);
  // A datagram went to the peer at peerIndex (the order of the constructor).
  void NoteSent(std::size_t peerIndex);

  // The file's text as of now.
  std::string Text(const tRelayCounters& counters, unsigned long long sendErrors,
                   tClock::time_point now, double nowUnix) const;
  // Rewrites the file when a period has passed since the last write. The
  // first failure is returned once as a line for the log ("" otherwise).
  std::string Update(const tRelayCounters& counters, unsigned long long sendErrors,
                     tClock::time_point now);

 private:
  struct tPeer {
    sockaddr_in address{};
    bool heard = false;
    tClock::time_point lastHeard;
    unsigned long long sent = 0;
    unsigned long long received = 0;
  };

  std::string mPath;
  std::string mListen;
  std::vector<tPeer> mPeers;
  tClock::time_point mStart;
  tClock::time_point mLastWrite;
  bool mAttempted = false;  // a write was tried: mLastWrite is set
  bool mWritten = false;    // the file exists
  bool mFailureReported = false;
};

}  // namespace TalixRelay
