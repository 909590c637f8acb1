// What talix-web knows of the network, shared between the threads that learn
// it (the group receivers, the poller of the status file and the trader) and
// the HTTP threads that show it. Every part is bounded: hosts heard on the
// discovery group, entries of the live strip.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "OfferRecord.h"
#include "StatusFiles.h"

namespace TalixWeb {

using Clock = std::chrono::steady_clock;

// The service's status file as last read: its record, or why there is none.
using tServiceStatusFile = TalixTools::tPublished<TalixTools::tServiceStatus>;

// A host whose pings talix-web itself hears on the discovery group.
struct tHeardHost {
  std::string hostId;
  std::string trader;  // host:port of the trader its latest ping named
  long long instance = 0;
  std::string source;  // sender address of that ping
  std::string relay;   // the relay that carried it, or empty
  Clock::time_point lastHeard;
};

// One line of the live strip.
struct tStripEntry {
  enum class tKind { kArrived, kLeft, kSilent, kLog };
  std::uint64_t seq = 0;
  double unixTime = 0;
  tKind kind = tKind::kLog;
  std::string hostId;     // arrivals and departures
  std::string detail;     // arrivals: where from
  nlohmann::json record;  // log records: talix-logview's JSON form
};

struct tViewSnapshot {
  std::uint64_t version = 0;  // grows with every change of the hosts or offers
  std::uint64_t lastStripSeq = 0;
  double nowUnix = 0;
  // This host as talix-web sees it, for when the service publishes no status.
  std::string ownHostId;
  std::string ownHostName;
  tServiceStatusFile status;
  bool traderKnown = false;   // a trader answered the latest poll
  std::string traderProblem;  // why not, one line
  std::vector<TalixOffers::tOfferRecord> offers;
  std::vector<std::pair<tHeardHost, double>> heard;  // with the age in seconds
  std::vector<tStripEntry> strip;                    // oldest first
};

class CNetworkView {
 public:
  // Hosts heard at once; pings of further hosts are dropped until some fall silent.
  static constexpr size_t kMaxHeardHosts = 1024;
  // Entries kept in the strip (newest kept).
  static constexpr size_t kStripEntries = 200;
  // A heard host silent this long leaves the table, as the services drop it.
  static constexpr std::chrono::seconds kSilentAfter{30};

  // A ping heard on the discovery group. Identifiers not in the services'
  // form (17 characters, five '-') are dropped, as the services drop them.
  void NotePing(const std::string& hostId, const std::string& trader, long long instance,
                const std::string& source, const std::string& relay);
  // A leaving notice: taken only from the address of the host's latest ping.
  void NoteLeaving(const std::string& hostId, const std::string& source);
  // A network log record in talix-logview's JSON form.
  void NoteLogRecord(nlohmann::json record);
  // Moves heard hosts silent for kSilentAfter to the strip.
  void ExpireSilent();

  // This host's identifier and name as the tools find them.
  void SetOwnHost(const std::string& hostId, const std::string& hostName);
  void SetStatus(tServiceStatusFile status);
  void SetOffers(std::vector<TalixOffers::tOfferRecord> offers);
  void SetTraderProblem(const std::string& problem);

  tViewSnapshot Snapshot() const;
  // Waits at most timeout until the view's version passes version or an
  // entry after stripSeq arrives; false on timeout or once Close() was called.
  bool WaitForChange(std::uint64_t version, std::uint64_t stripSeq,
                     std::chrono::milliseconds timeout) const;
  // Wakes every waiter for good (the server is stopping).
  void Close();
  bool Closed() const;

  // Pings dropped (bad identifier, table full) and leaving notices ignored.
  std::uint64_t DroppedPings() const;

 private:
  void addStrip(tStripEntry entry);  // with mLock held
  void changed();                    // with mLock held

  mutable std::mutex mLock;
  mutable std::condition_variable mChanged;
  bool mClosed = false;
  std::uint64_t mVersion = 0;
  std::uint64_t mStripSeq = 0;
  std::uint64_t mDroppedPings = 0;
  std::string mOwnHostId;
  std::string mOwnHostName;
  tServiceStatusFile mStatus;
  bool mTraderKnown = false;
  std::string mTraderProblem = "no trader polled yet";
  std::vector<TalixOffers::tOfferRecord> mOffers;
  std::map<std::string, tHeardHost> mHeard;
  std::deque<tStripEntry> mStrip;
};

// True for a host identifier in the services' form: 17 characters, five '-'.
bool IsHostIdForm(const std::string& hostId);

// This host's identifier: the status file's, else the one the tools find.
std::string LocalHostId(const tViewSnapshot& view);

}  // namespace TalixWeb
