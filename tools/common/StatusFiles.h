// The files a running service and a running relay publish in the user's
// runtime folder (<runtime>/talix/status.json and relay.json), read into
// records: the one reader of them for every tool. Readers take what they know
// and skip the rest: an unknown field is ignored (and kept in raw), a known
// field of the wrong type reads as absent.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace TalixTools {

// The folder both files live in, below the private runtime folder.
constexpr const char* kStatusFolderName = "talix";
constexpr const char* kServiceStatusFileName = "status.json";
constexpr const char* kRelayStatusFileName = "relay.json";
constexpr const char* kMetricsFileName = "discovery.prom";
// Files larger than this are not read (the service writes a few KiB).
constexpr std::size_t kMaxStatusFileBytes = 4 * 1024 * 1024;
// The one layout these readers know.
constexpr int kStatusSchema = 1;

// One linked host as the service last saw it (entries without an identifier
// are skipped).
struct tHostStatus {
  std::string hostId;
  long long instance = 0;
  bool replicated = false;
  std::optional<double> lastHeardAgeS;  // since its latest handled ping
  std::string source;                   // sender address of that ping; "" when unknown
  std::string relay;                    // "address:port" of the relay it came through; "" direct
  std::string trader;                   // "host:port" of the trader it names; "" when unreadable
};

struct tServiceStatus {
  double writtenUnix = 0;
  long long pid = 0;
  long long uid = -1;
  std::string state;
  long long generation = 0;
  std::string hostId;
  std::string hostName;
  std::string address;
  std::string link;
  std::string linkHw;
  std::string traderIor;
  long long instance = 0;
  std::optional<double> lastOwnPingAgeS;   // since this host's last ping was sent
  std::optional<double> ownPingHeardAgeS;  // since it last came back through the group
  std::vector<tHostStatus> hosts;
  std::map<std::string, unsigned long long> drops;
  nlohmann::json raw;  // the whole file as read
};

struct tPeerStatus {
  std::string peer;  // "address:port"
  std::optional<double> lastHeardAgeS;
  unsigned long long sent = 0;
  unsigned long long received = 0;
};

struct tRelayStatus {
  double writtenUnix = 0;
  long long pid = 0;
  std::string listen;
  std::optional<double> runningS;  // since the relay started
  std::vector<tPeerStatus> peers;
  unsigned long long toPeers = 0;
  unsigned long long fromPeers = 0;
  std::map<std::string, unsigned long long> dropped;
};

// A file of the runtime folder: absent, unusable, or read.
template <class Record>
struct tPublished {
  bool present = false;  // the file exists (or cannot be looked at)
  std::string error;     // set when it is not read: one line naming the path
  std::optional<Record> record;
};

// Parse the text of a file. False, with error set to one line, when the text
// is not a JSON object of schema kStatusSchema; out is then unchanged. Never
// throws.
bool ParseServiceStatus(const std::string& text, tServiceStatus& out, std::string& error);
bool ParseRelayStatus(const std::string& text, tRelayStatus& out, std::string& error);

// Where the running service and relay of this user write: <runtime
// folder>/talix, or empty when the user has no private runtime folder.
std::string StatusFolder();

// Reads a whole regular file of at most maxBytes into text (never following
// a link, never waiting on a FIFO); false with problem set, one line naming
// the path, when it is missing, unreadable or larger.
bool ReadSmallFile(const std::string& path, std::size_t maxBytes, std::string& text,
                   std::string& problem);

// The service's status file and the relay's in folder (StatusFolder() when
// empty). Never throws.
tPublished<tServiceStatus> ReadServiceStatus(const std::string& folder = std::string());
tPublished<tRelayStatus> ReadRelayStatus(const std::string& folder = std::string());

}  // namespace TalixTools
