// The record of one linked host and the service types that the engine copies
// between traders.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace DiscoveryEngine {

// Number of replicated service types; every per-type array below has this size.
constexpr int kNumServiceTypes = 6;

// The replicated service types, in their fixed order. The position (0 to 5) is
// the service-type index used by the per-type fields of tLinkInfo. Every loop
// over the types runs from index 0 to index 5.
extern const char* const sServiceTypes[kNumServiceTypes];

// Counts by Offer_ID, one map per service-type index, made on first use: only
// the local host's entry ever holds any, and six empty maps in every linked
// host's record took 288 bytes each. Copied by value with its record.
class CCountsByType {
 public:
  using Counts = std::map<std::string, std::int32_t>;

  CCountsByType() = default;
  CCountsByType(const CCountsByType& other)
      : mByType(other.mByType ? std::make_unique<Table>(*other.mByType) : nullptr) {}
  CCountsByType& operator=(const CCountsByType& other) {
    if (this != &other) mByType = other.mByType ? std::make_unique<Table>(*other.mByType) : nullptr;
    return *this;
  }
  CCountsByType(CCountsByType&&) noexcept = default;
  CCountsByType& operator=(CCountsByType&&) noexcept = default;
  ~CCountsByType() = default;

  Counts& operator[](int typeIndex) {
    if (!mByType) mByType = std::make_unique<Table>();
    return (*mByType)[static_cast<std::size_t>(typeIndex)];
  }
  const Counts& operator[](int typeIndex) const {
    static const Counts kNone;
    return mByType ? (*mByType)[static_cast<std::size_t>(typeIndex)] : kNone;
  }
  void clear() { mByType.reset(); }

 private:
  using Table = std::array<Counts, kNumServiceTypes>;
  std::unique_ptr<Table> mByType;
};

}  // namespace DiscoveryEngine

// One linked host (every host whose ping has been processed, the local one
// included). A plain record, copied by value: workers work on copies and hand
// them back to the table (see LinkedHostTable.h).
struct tLinkInfo {
  // The host's identifier as received in its ping.
  std::string mHostID;
  // The sender address (dotted IPv4) of the datagram of the host's latest
  // handled ping; empty when that ping did not come through the group. A
  // leaving notice for the host is taken only from this address.
  std::string mPingSource;
  // The instance number of that ping; a leaving notice is taken only when it
  // is tagged with it (LeavingNotice.h).
  std::int64_t mPingInstance = 0;
  // "address:port" of the relay named in the relayed mark of that ping; empty
  // when it came directly.
  std::string mRelay;
  // "host:port" of the trader reference that ping named; empty when it had
  // no readable IIOP profile.
  std::string mTrader;
  // When the processing of the host's latest handled ping began, in seconds of
  // the engine's monotonic clock (EngineClock.h).
  std::int64_t mLastPingTime = 0;
  // Instance number whose offers were last replicated completely; for a host
  // never replicated completely, the instance number of its first handled ping.
  std::int64_t mInstance = 0;
  // Failed replication attempts since the last complete replication.
  std::int32_t mUpdateAttempts = 0;
  // Consecutive CORBA::TRANSIENT failures of the liveness test of each local
  // offer, by service-type index and then by the offer's Offer_ID; an offer
  // without failures has no count, and the count goes with the offer; all go
  // when the local trader is replaced or rebuilt. Used only in the local host's
  // own entry.
  DiscoveryEngine::CCountsByType mTransientFailures;
  // The type's offers have been copied in the current replication cycle.
  bool mUpdateStatii[DiscoveryEngine::kNumServiceTypes] = {};
  // A worker has claimed the entry.
  bool mInUse = false;
  // The host has been replicated completely at least once.
  bool mUpdated = false;
  // Copies of this host were (or may have been) selected by Host_ID: removals
  // select on Host_ID.
  bool mUsesHostID = false;
  // Copies of this host were selected by Host, from offers without Host_ID:
  // removals also select those (Host equal to the identifier, no Host_ID).
  bool mUsesHostName = false;
  // The claim that holds the entry (0 while free). Only the holder of this
  // claim hands the entry back or removes it (LinkedHostTable.h).
  std::uint64_t mClaimToken = 0;
  // Set in the table while the entry is claimed, when the host's copies were
  // withdrawn or the local trader was replaced: the holder's release then
  // marks the entry as not replicated.
  bool mStale = false;
  // Set in the table while the entry is claimed, when the host said it leaves:
  // the holder's release keeps the claim, and the holder withdraws the host's
  // copies and removes the entry (ReleaseEntry).
  bool mLeaving = false;
};
