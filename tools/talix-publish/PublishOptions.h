// Command line of talix-publish: the service type, the offer's own properties
// and how long to keep the offer.
//
// ParsePublishArguments only reads the words it is given; it touches no
// trader, preference or network.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "ToolOptions.h"

namespace TalixPublish {

// Longest --ttl, in seconds (one day).
constexpr unsigned kMaxTtlSeconds = 24 * 3600;

// Bound of every call to the local trader, in milliseconds, and its range.
constexpr unsigned kDefaultCallTimeoutMs = 2500;
constexpr unsigned kMinCallTimeoutMs = 100;
constexpr unsigned kMaxCallTimeoutMs = 600 * 1000;

struct tPublishConfig {
  std::string serviceType;
  std::vector<std::pair<std::string, std::string>> properties;  // in the order given
  unsigned ttlSeconds = 0;                                      // 0: until stopped
  unsigned timeoutMs = kDefaultCallTimeoutMs;
};

using tPublishParseResult = TalixTools::tParseResult<tPublishConfig>;

// Reads the arguments after the program name. Never throws for bad input.
// Host, Host_ID and Offer_ID are the tool's to fill in; giving one of them,
// the same key twice, or a word without '=' after TYPE is a usage error.
tPublishParseResult ParsePublishArguments(const std::vector<std::string>& args);

// The text of --help.
std::string PublishUsageText();

}  // namespace TalixPublish
