// KoPrefKeys: every key of the preferences store (CKoRegistry) that a program
// of the system reads or writes, with its built-in default, its owner and its
// meaning. Read and write keys through these names rather than spelling them:
// talix-preferences(5) documents exactly this list, and a test holds the page
// to it. A new key goes here first, then into the page.
//
// Keys are whole paths ("Discovery/Instance"): pass them to the path forms of
// CKoRegistry. Every value is text; an absent or empty value reads as the
// default. No state.
#pragma once

#include <cstddef>

namespace KoPrefKeys {

// The host's local trader.
inline constexpr char kTradingServiceIOR[] = "TradingService/IOR";

// Offer changes and the instances the discovery service announces.
inline constexpr char kDiscoveryInstance[] = "Discovery/Instance";
inline constexpr char kDiscoveryAnnouncedInstance[] = "Discovery/AnnouncedInstance";

// The discovery service's outputs and its choice of network.
inline constexpr char kDiscoveryMetricsFile[] = "Discovery/MetricsFile";
inline constexpr char kDiscoveryMulticastInterface[] = "Discovery/MulticastInterface";
inline constexpr char kDiscoveryIPAddressOnTalixSubNet[] = "Discovery/IPAddressOnTalixSubNet";

// The relay between subnets.
inline constexpr char kDiscoveryRelayPeers[] = "Discovery/RelayPeers";
inline constexpr char kDiscoveryRelayPort[] = "Discovery/RelayPort";
inline constexpr char kDiscoveryRelayPortDefault[] = "4244";

// The network log.
inline constexpr char kLoggingNetworkEnabled[] = "Logging/NetworkEnabled";

// The system's multicast groups. Each group key has its default beside it.
inline constexpr char kMulticastCustom[] = "Talix/Multicast/Custom";
inline constexpr char kMulticastPrefix[] = "Talix/Multicast/Prefix";
inline constexpr char kMulticastPrefixDefault[] = "224.1.239.0";
inline constexpr char kMulticastPrefixNetMask[] = "Talix/Multicast/PrefixNetMask";
inline constexpr char kMulticastPrefixNetMaskDefault[] = "255.255.255.0";
inline constexpr char kMulticastDiscovery[] = "Talix/Multicast/Discovery";
inline constexpr char kMulticastDiscoveryDefault[] = "224.1.239.2";
inline constexpr char kMulticastDiscoveryPort[] = "Talix/Multicast/DiscoveryPort";
inline constexpr char kMulticastDiscoveryPortDefault[] = "4242";
inline constexpr char kMulticastLogger[] = "Talix/Multicast/Logger";
inline constexpr char kMulticastLoggerDefault[] = "224.1.239.3";
inline constexpr char kMulticastLoggerPort[] = "Talix/Multicast/LoggerPort";
inline constexpr char kMulticastLoggerPortDefault[] = "4243";
inline constexpr char kMulticastTalix[] = "Talix/Multicast/Talix";
inline constexpr char kMulticastTalixDefault[] = "224.1.239.42";
inline constexpr char kMulticastTalixPort[] = "Talix/Multicast/TalixPort";
inline constexpr char kMulticastTalixPortDefault[] = "4245";
inline constexpr char kMulticastTTL[] = "Talix/Multicast/TTL";
inline constexpr char kMulticastTTLDefault[] = "1";

// The entry name of a key below its context ("Instance" of
// "Discovery/Instance"): the name the legacy ini-file section uses.
constexpr const char* EntryName(const char* key) {
  const char* name = key;
  for (const char* at = key; *at != '\0'; ++at) {
    if (*at == '/') name = at + 1;
  }
  return name;
}

// One key of the catalogue.
struct tPrefKey {
  const char* key;           // the whole path
  const char* defaultValue;  // what an absent or empty value reads as; "" = nothing
  const char* owner;         // who writes it
  const char* meaning;       // what it is for, and who reads it
};

inline constexpr tPrefKey kCatalogue[] = {
    {kTradingServiceIOR, "", "TalixDiscovery",
     "reference of the host's local trader, written for each new trader; read by the "
     "applications and the tools"},
    {kDiscoveryInstance, "", "the library, for the applications",
     "a decimal number rewritten whenever an application exports or withdraws an offer; the "
     "discovery service announces a new instance after each change"},
    {kDiscoveryAnnouncedInstance, "", "TalixDiscovery",
     "a number at or above every instance announced (written a thousand ahead); a service "
     "starts above it"},
    {kDiscoveryMetricsFile, "", "the user",
     "absolute path where TalixDiscovery also writes its metrics; absent: only in the runtime "
     "folder"},
    {kDiscoveryMulticastInterface, "", "TalixDiscovery",
     "hardware address of the chosen multicast interface, bytes separated by '-'"},
    {kDiscoveryIPAddressOnTalixSubNet, "", "TalixDiscovery",
     "IPv4 address of the chosen interface: where the service's ORB listens and the tools send "
     "and join"},
    {kDiscoveryRelayPeers, "", "the user",
     "the peer relays of talix-relay: IPv4 addresses, each optionally with :PORT"},
    {kDiscoveryRelayPort, kDiscoveryRelayPortDefault, "the user",
     "the UDP port talix-relay listens on for its peers"},
    {kLoggingNetworkEnabled, "", "the user",
     "the network log is sent while this is anything but empty or 0"},
    {kMulticastCustom, "", "the user", "1 when the user chose multicast values of their own"},
    {kMulticastPrefix, kMulticastPrefixDefault, "the user",
     "base address of the system's multicast range"},
    {kMulticastPrefixNetMask, kMulticastPrefixNetMaskDefault, "the user",
     "mask of the system's multicast range"},
    {kMulticastDiscovery, kMulticastDiscoveryDefault, "the user", "group of the discovery pings"},
    {kMulticastDiscoveryPort, kMulticastDiscoveryPortDefault, "the user",
     "port of the discovery pings"},
    {kMulticastLogger, kMulticastLoggerDefault, "the user", "group of the network log"},
    {kMulticastLoggerPort, kMulticastLoggerPortDefault, "the user", "port of the network log"},
    {kMulticastTalix, kMulticastTalixDefault, "the user", "group of the control traffic"},
    {kMulticastTalixPort, kMulticastTalixPortDefault, "the user", "port of the control traffic"},
    {kMulticastTTL, kMulticastTTLDefault, "the user",
     "multicast time-to-live of the service's pings, leaving notices and network log, 1 to 255"},
};

inline constexpr std::size_t kCatalogueSize = sizeof kCatalogue / sizeof kCatalogue[0];

}  // namespace KoPrefKeys
