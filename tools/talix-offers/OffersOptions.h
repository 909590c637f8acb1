// Command line of talix-offers: what to show, from which trader, in which form.
//
// ParseOffersArguments only reads the words it is given; it touches no trader,
// preference or network, so every usage rule can be checked without a service.
#pragma once

#include <string>
#include <vector>

#include "ToolOptions.h"

namespace TalixOffers {

// Time between two polls of the trader in `watch`, in milliseconds, and its range.
constexpr unsigned kDefaultWatchIntervalMs = 2000;
constexpr unsigned kMinWatchIntervalMs = 50;
constexpr unsigned kMaxWatchIntervalMs = 3600 * 1000;

// Bound of every call to a trader, in milliseconds (the discovery service's own
// bound for calls to other hosts), and its range.
constexpr unsigned kDefaultCallTimeoutMs = 2500;
constexpr unsigned kMinCallTimeoutMs = 100;
constexpr unsigned kMaxCallTimeoutMs = 600 * 1000;

// How long --host-trader waits for the named host's next ping, in milliseconds:
// a little more than one ping period of the discovery service (7000 ms).
constexpr unsigned kDefaultPingWaitMs = 10000;

enum class tOffersCommand {
  kTypes,  // the service types the trader knows
  kList,   // the offers, grouped by host
  kWatch,  // + and - lines as offers appear and disappear
  kHosts,  // one line per host that has offers in the trader
};

enum class tTraderSource {
  kLocal,       // the preference "TradingService/IOR"
  kIor,         // --ior
  kHostTrader,  // --host-trader: the trader named in a host's ping
};

struct tOffersConfig {
  tOffersCommand command = tOffersCommand::kList;
  std::string serviceType;  // list/watch: one type; empty = every type of the trader
  tTraderSource source = tTraderSource::kLocal;
  std::string ior;               // with kIor: a stringified reference (IOR:, corbaloc:, corbaname:)
  std::string hostTrader;        // with kHostTrader: the Host_ID of the host whose trader to use
  std::string constraint;        // trader constraint; empty = every offer
  std::string host;              // only offers whose Host_ID or Host equals this; empty = all
  std::string discoveryAddress;  // --host-trader: group address; empty = the setting
  std::string discoveryPort;     // --host-trader: group port; empty = the setting
  std::string interfaceAddress;  // --host-trader: IPv4 to join on; empty = stored choice
  bool json = false;
  bool watchHosts = false;  // watch --hosts: hosts arriving and departing, not offers
  unsigned intervalMs = kDefaultWatchIntervalMs;
  unsigned timeoutMs = kDefaultCallTimeoutMs;
};

using tOffersParseResult = TalixTools::tParseResult<tOffersConfig>;

// Reads the arguments after the program name. Never throws for bad input: a
// usage fault comes back as kUsageError with a message naming the fault.
tOffersParseResult ParseOffersArguments(const std::vector<std::string>& args);

// The text of --help.
std::string OffersUsageText();

}  // namespace TalixOffers
