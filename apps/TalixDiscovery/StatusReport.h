// What the service publishes about itself for the tools and for monitoring:
// the status file (JSON) and the metrics (Prometheus text), built from the
// service's own facts and the engine's figures. Pure text builders; writing
// the files is CStatusPublisher's.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "engine/DiscoveryEngine.h"

// Version of the status file's layout; readers ignore fields they do not know.
constexpr int kStatusSchemaVersion = 1;

// What the main sequence knows: its state and what it serves on.
struct tServiceFacts {
  std::string state = "starting";  // "starting", "serving", "waiting-for-address", "stopping"
  std::string hostID;
  std::string hostName;
  std::string address;  // the address served on ("" while waiting)
  std::string link;     // chosen link's name ("" when none)
  std::string linkHW;   // its hardware address
  std::string traderIOR;
};

// Everything one status file or metrics text is made of.
struct tStatusInput {
  tServiceFacts facts;
  DiscoveryEngine::tEngineFigures figures;
  std::vector<DiscoveryEngine::tHostStatus> hosts;  // the local host excluded
  std::map<std::string, std::size_t> offersByType;  // held in the local trader
  double writtenUnix = 0;
  pid_t pid = 0;
  uid_t uid = 0;
};

// The status file's text (one JSON object and a newline). Text from the
// network that is not valid UTF-8 is written with replacement characters.
std::string StatusJson(const tStatusInput& input);

// The metrics in the Prometheus text format, every sample labelled uid.
std::string MetricsText(const tStatusInput& input);
