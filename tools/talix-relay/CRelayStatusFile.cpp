/*
 * Keeps a small JSON file with the relay's state for other programs to read. The loop reports
 * traffic through NoteReceived and NoteSent, which only change per-peer counts in memory; Update,
 * called as often as the loop likes, renders them with the relay's counters and replaces the file
 * at most once a period. Ages and the period use the steady clock, the written time the wall
 * clock. The destructor removes the file if a write ever succeeded.
 */
#include "CRelayStatusFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "ToolText.h"
#include "platform/KoFiles.h"
#include "platform/XdgFolders.h"

namespace TalixRelay {
namespace {

const char* const kFolderName = "talix";
const char* const kFileName = "relay.json";
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr int kSchema = 1;

double secondsBetween(CRelayStatusFile::tClock::time_point from,
                      CRelayStatusFile::tClock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// "not-a-peer" -> "not_a_peer": the reasons as the status files spell them.
std::string snakeCase(const char* name) {
  // The reason names are shared with the log texts, which keep the dashes; only the copy made here
  // is changed.
  std::string out = name;
  for (char& c : out)
    if (c == '-') c = '_';
  return out;
}

}  // namespace

CRelayStatusFile::CRelayStatusFile(std::string path, std::string listen,
                                   const std::vector<sockaddr_in>& peers, tClock::time_point start)
    : mPath(std::move(path)), mListen(std::move(listen)), mStart(start) {
  for (const auto& address : peers) {
    tPeer peer;
    peer.address = address;
    mPeers.push_back(peer);
  }
}

CRelayStatusFile::~CRelayStatusFile() {
  // Without a successful write, whatever lies at the path is not this object's and stays.
  if (mWritten) ::unlink(mPath.c_str());
}

std::string CRelayStatusFile::DefaultPath() {
  const std::string runtime = KoXdg::PrivateRuntimeFolder();
  if (runtime.empty()) return std::string();
  const std::string folder = runtime + "/" + kFolderName;
  // A folder left by an earlier run is fine, so EEXIST goes on to the check below, which also
  // covers a file or link of that name.
  if (::mkdir(folder.c_str(), kFolderMode) != 0 && errno != EEXIST) return std::string();
  // Only a folder of our own (inside the private runtime folder, no link).
  struct stat st;
  // lstat does not follow a link, so a link to a folder fails S_ISDIR.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return std::string();
  return folder + "/" + kFileName;
}

void CRelayStatusFile::NoteReceived(const sockaddr_in& from, tClock::time_point now) {
  // Address and port must both match, compared in network order as stored. The first match takes
  // the count, and a sender that is no peer changes nothing.
  for (auto& peer : mPeers)
    if (peer.address.sin_addr.s_addr == from.sin_addr.s_addr &&
        peer.address.sin_port == from.sin_port) {
      peer.heard = true;
      peer.lastHeard = now;
      ++peer.received;
      return;
    }
}

void CRelayStatusFile::NoteSent(std::size_t peerIndex) {
  if (peerIndex < mPeers.size()) ++mPeers[peerIndex].sent;
}

std::string CRelayStatusFile::Text(const tRelayCounters& counters, unsigned long long sendErrors,
                                   tClock::time_point now, double nowUnix) const {
  nlohmann::json peers = nlohmann::json::array();
  for (const auto& peer : mPeers)
    peers.push_back(
        {{"peer", SenderText(peer.address)},
         {"last_heard_age_s", peer.heard ? nlohmann::json(secondsBetween(peer.lastHeard, now))
                                         : nlohmann::json(nullptr)},
         {"sent", peer.sent},
         {"received", peer.received}});
  nlohmann::json dropped = nlohmann::json::object();
  // Every reason gets a key, also at zero, so readers find the same fields each time. Failed sends
  // have no drop reason and are added under their own key.
  for (std::size_t i = 0; i < counters.drops.size(); ++i)
    dropped[snakeCase(DropReasonName(static_cast<tDropReason>(i)))] = counters.drops[i];
  dropped["send_failed"] = sendErrors;
  const nlohmann::json status{
      {"schema", kSchema},
      {"written_unix", nowUnix},
      {"pid", static_cast<long long>(::getpid())},
      {"running_s", secondsBetween(mStart, now)},
      {"listen", mListen},
      {"peers", peers},
      {"carried", {{"to_peers", counters.toPeers}, {"from_peers", counters.fromPeers}}},
      {"dropped", dropped}};
  return TalixTools::DumpJson(status, 1) + "\n";
}

std::string CRelayStatusFile::Update(const tRelayCounters& counters, unsigned long long sendErrors,
                                     tClock::time_point now) {
  if (mPath.empty() || (mAttempted && now - mLastWrite < kStatusFilePeriod)) return std::string();
  mAttempted = true;
  // Set before the write is tried, so a failing write is also retried once a period and not on
  // every turn of the loop.
  mLastWrite = now;
  const double nowUnix =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string error =
      KoFiles::WriteFileAtomically(mPath, Text(counters, sendErrors, now, nowUnix), kFileMode);
  if (error.empty()) {
    mWritten = true;
    return error;
  }
  // Later failures stay silent, even after a success in between, so the log gets one line at most.
  if (mFailureReported) return std::string();
  mFailureReported = true;
  return "cannot write the status file " + error;
}

}  // namespace TalixRelay
