// What the discovery service publishes about itself in its runtime folder:
// the status file (read here, forward compatible: unknown fields are kept in
// raw, missing ones take their defaults) and the metrics text beside it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace TalixWeb {

struct tLinkedHostStatus {
  std::string hostId;
  long long instance = 0;
  bool replicated = false;
  std::optional<double> lastHeardAgeS;
  std::string source;  // sender address of the host's latest ping
  std::string relay;   // "addr:port" when that ping came through a relay
  std::string trader;  // host:port of the trader the ping named
};

struct tServiceStatus {
  bool present = false;  // false: no usable file (the service publishes nothing)
  std::string problem;   // with !present: why, one line
  double writtenUnix = 0;
  long long pid = 0;
  std::string state;
  long long generation = 0;
  std::string hostId;
  std::string hostName;
  std::string address;
  std::string link;
  long long instance = 0;
  std::optional<double> ownPingHeardAgeS;
  std::vector<tLinkedHostStatus> hosts;
  nlohmann::json raw;  // the whole file as read (for /api/status)
};

// Status files larger than this are not read (the service writes a few KiB).
constexpr size_t kMaxStatusFileBytes = 4 * 1024 * 1024;

// Reads the status file text. Never throws: a text that is not a JSON object
// gives present = false with the reason.
tServiceStatus ParseServiceStatus(const std::string& text);

// Reads a whole file of at most maxBytes into text; false with problem set
// when it is missing, unreadable or larger.
bool ReadSmallFile(const std::string& path, size_t maxBytes, std::string& text,
                   std::string& problem);

// Where the running service of this user writes: <runtime folder>/talix, or
// empty when the user has no private runtime folder.
std::string ServiceRuntimeFolder();

}  // namespace TalixWeb
