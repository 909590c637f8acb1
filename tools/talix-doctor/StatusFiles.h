// The files a running service and a running relay publish in the user's
// runtime folder (<runtime>/talix/status.json and relay.json), read into
// records. Readers take what they know and skip the rest: an unknown field is
// ignored, a known field of the wrong type reads as absent.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace TalixDoctor {

// The folder both files live in, below the private runtime folder.
constexpr const char* kStatusFolderName = "talix";
constexpr const char* kServiceStatusFileName = "status.json";
constexpr const char* kRelayStatusFileName = "relay.json";
// The one layout these readers know.
constexpr int kStatusSchema = 1;

// One linked host as the service last saw it.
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
  std::optional<double> lastOwnPingAgeS;   // since this host's last ping was sent
  std::optional<double> ownPingHeardAgeS;  // since it last came back through the group
  std::vector<tHostStatus> hosts;
  std::map<std::string, unsigned long long> drops;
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

// Parse the text of a file. False, with error set to one line, when the text
// is not a JSON object of schema kStatusSchema; out is then unchanged. Never
// throws.
bool ParseServiceStatus(const std::string& text, tServiceStatus& out, std::string& error);
bool ParseRelayStatus(const std::string& text, tRelayStatus& out, std::string& error);

}  // namespace TalixDoctor
