/*
 * Keeps one mutex-guarded picture of the network and wakes waiting readers when it changes.
 * Writers take mLock, alter the tables or the strip, and finish with addStrip() or changed(),
 * which both rely on that lock. Two counters carry the news: mVersion moves with the tables and
 * mStripSeq with the strip. A reader takes a Snapshot(), works on that copy without the lock, and
 * hands the two counters back to WaitForChange() to learn of anything newer.
 */
#include "CNetworkView.h"

#include <algorithm>

namespace TalixWeb {
namespace {

// Wall-clock seconds, for times that are shown or compared with those in the status file. Silence
// is measured with the steady Clock instead, so setting the system time does not expire hosts.
double nowUnix() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Tests the length and the number of '-' but not where they stand or what the other characters
// are, so an accepted identifier still has to be escaped when shown.
bool IsHostIdForm(const std::string& hostId) {
  return hostId.size() == 17 && std::count(hostId.begin(), hostId.end(), '-') == 5;
}

// The step is made under mLock, so a waiter either sees the new version in its first test or is
// already waiting when the notification comes.
void CNetworkView::changed() {
  ++mVersion;
  mChanged.notify_all();
}

// Numbers start at 1, so a reader holding 0 has seen nothing. Trimming from the front keeps the
// numbers in the strip without gaps: after 250 entries it holds 51 to 250, which lets a stream
// tell whether it missed some. mVersion stays as it is, so a log record does not cause the tables
// to be sent again.
void CNetworkView::addStrip(tStripEntry entry) {
  entry.seq = ++mStripSeq;
  entry.unixTime = nowUnix();
  mStrip.push_back(std::move(entry));
  while (mStrip.size() > kStripEntries) mStrip.pop_front();
  mChanged.notify_all();
}

void CNetworkView::NotePing(const std::string& hostId, const std::string& trader,
                            long long instance, const std::string& source,
                            const std::string& relay) {
  std::lock_guard<std::mutex> guard(mLock);
  if (!IsHostIdForm(hostId)) {
    ++mDroppedPings;
    return;
  }
  auto it = mHeard.find(hostId);
  if (it == mHeard.end()) {
    // The limit applies to new hosts; one already in the table is still refreshed when the table
    // is full.
    if (mHeard.size() >= kMaxHeardHosts) {
      ++mDroppedPings;
      return;
    }
    it = mHeard.emplace(hostId, tHeardHost{}).first;
    it->second.hostId = hostId;
    tStripEntry arrival;
    arrival.kind = tStripEntry::tKind::kArrived;
    arrival.hostId = hostId;
    arrival.detail = relay.empty() ? source : source + " via relay " + relay;
    addStrip(std::move(arrival));
  }
  tHeardHost& host = it->second;
  // Compared before the fields are overwritten. A repeated ping with the same values just renews
  // lastHeard, so regular pings do not wake the streams.
  const bool differs = host.trader != trader || host.instance != instance ||
                       host.source != source || host.relay != relay;
  host.trader = trader;
  host.instance = instance;
  host.source = source;
  host.relay = relay;
  host.lastHeard = Clock::now();
  if (differs) changed();
}

void CNetworkView::NoteLeaving(const std::string& hostId, const std::string& source) {
  std::lock_guard<std::mutex> guard(mLock);
  const auto it = mHeard.find(hostId);
  // The address must equal the one stored by the latest ping, so a notice sent from elsewhere is
  // counted as dropped and leaves the host in place.
  if (it == mHeard.end() || it->second.source != source) {
    ++mDroppedPings;
    return;
  }
  mHeard.erase(it);
  tStripEntry departure;
  departure.kind = tStripEntry::tKind::kLeft;
  departure.hostId = hostId;
  // Both this and changed() notify, but a waiter cannot test its condition before mLock is
  // released, so it sees the new entry and the shortened table together.
  addStrip(std::move(departure));
  changed();
}

void CNetworkView::NoteLogRecord(nlohmann::json record) {
  std::lock_guard<std::mutex> guard(mLock);
  tStripEntry entry;
  entry.kind = tStripEntry::tKind::kLog;
  entry.record = std::move(record);
  addStrip(std::move(entry));
}

void CNetworkView::ExpireSilent() {
  std::lock_guard<std::mutex> guard(mLock);
  const Clock::time_point now = Clock::now();
  bool any = false;
  // The loop advances by hand because erase() invalidates the iterator and returns the next one.
  for (auto it = mHeard.begin(); it != mHeard.end();) {
    // A host silent for exactly 30 seconds stays until a later sweep.
    if (now - it->second.lastHeard <= kSilentAfter) {
      ++it;
      continue;
    }
    tStripEntry silent;
    silent.kind = tStripEntry::tKind::kSilent;
    silent.hostId = it->first;
    addStrip(std::move(silent));
    it = mHeard.erase(it);
    any = true;
  }
  // One version step covers the whole sweep, however many hosts it removed.
  if (any) changed();
}

// A status record with an empty identifier falls back as well. The result is empty when neither
// source has one, which callers have to allow for.
std::string LocalHostId(const tViewSnapshot& view) {
  const auto& status = view.status.record;
  return status && !status->hostId.empty() ? status->hostId : view.ownHostId;
}

void CNetworkView::SetOwnHost(const std::string& hostId, const std::string& hostName) {
  std::lock_guard<std::mutex> guard(mLock);
  mOwnHostId = hostId;
  mOwnHostName = hostName;
  changed();
}

void CNetworkView::SetStatus(tServiceStatusFile status) {
  std::lock_guard<std::mutex> guard(mLock);
  // The order of the tests matters: once both sides are known to agree on having a record, the
  // last test may dereference mStatus.record. It compares the raw form, so a change in a field the
  // tools do not read counts too.
  const bool differs = status.record.has_value() != mStatus.record.has_value() ||
                       status.error != mStatus.error ||
                       (status.record && status.record->raw != mStatus.record->raw);
  mStatus = std::move(status);
  if (differs) changed();
}

void CNetworkView::SetOffers(std::vector<TalixOffers::tOfferRecord> offers) {
  std::lock_guard<std::mutex> guard(mLock);
  const auto keys = [](const std::vector<TalixOffers::tOfferRecord>& list) {
    std::vector<std::string> out;
    for (const auto& offer : list) out.push_back(offer.Key());
    return out;
  };
  // Offers are compared by Key() in list order, so the same offers in another order count as a
  // change. The first test makes the recovery from a trader problem visible even if the list is
  // empty, since the problem text has to go.
  const bool differs = !mTraderKnown || keys(offers) != keys(mOffers);
  mOffers = std::move(offers);
  mTraderKnown = true;
  mTraderProblem.clear();
  if (differs) changed();
}

void CNetworkView::SetTraderProblem(const std::string& problem) {
  std::lock_guard<std::mutex> guard(mLock);
  // The poller reports a lasting problem again on each poll; returning here keeps the version
  // still while the text stays the same.
  if (!mTraderKnown && mTraderProblem == problem) return;
  mTraderKnown = false;
  mTraderProblem = problem;
  // Offers of a trader that no longer answers are not kept, so readers never see old offers beside
  // a problem.
  mOffers.clear();
  changed();
}

// The counters are copied under the same lock as the data they describe. A reader that passes them
// to WaitForChange() therefore misses nothing that happened after its copy.
tViewSnapshot CNetworkView::Snapshot() const {
  std::lock_guard<std::mutex> guard(mLock);
  tViewSnapshot snapshot;
  snapshot.version = mVersion;
  snapshot.lastStripSeq = mStripSeq;
  snapshot.nowUnix = nowUnix();
  snapshot.ownHostId = mOwnHostId;
  snapshot.ownHostName = mOwnHostName;
  snapshot.status = mStatus;
  snapshot.traderKnown = mTraderKnown;
  snapshot.traderProblem = mTraderProblem;
  snapshot.offers = mOffers;
  // Steady time points mean nothing beside nowUnix, so they leave as ages, all measured from one
  // instant.
  const Clock::time_point now = Clock::now();
  for (const auto& entry : mHeard)
    snapshot.heard.emplace_back(
        entry.second, std::chrono::duration<double>(now - entry.second.lastHeard).count());
  snapshot.strip.assign(mStrip.begin(), mStrip.end());
  return snapshot;
}

bool CNetworkView::WaitForChange(std::uint64_t version, std::uint64_t stripSeq,
                                 std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mLock);
  // The condition is tested before waiting, so a change made since the caller's snapshot returns
  // at once. wait_for yields the condition's last value, false on timeout; a closed view also
  // gives false, and the caller asks Closed() to tell the two apart.
  return mChanged.wait_for(lock, timeout, [&] {
    return mClosed || mVersion != version || mStripSeq != stripSeq;
  }) && !mClosed;
}

void CNetworkView::Close() {
  std::lock_guard<std::mutex> guard(mLock);
  // Nothing resets this flag, so later waits return false without waiting.
  mClosed = true;
  mChanged.notify_all();
}

bool CNetworkView::Closed() const {
  std::lock_guard<std::mutex> guard(mLock);
  return mClosed;
}

std::uint64_t CNetworkView::DroppedPings() const {
  std::lock_guard<std::mutex> guard(mLock);
  return mDroppedPings;
}

}  // namespace TalixWeb
