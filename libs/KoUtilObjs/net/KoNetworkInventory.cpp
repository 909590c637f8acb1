#include "net/KoNetworkInventory.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <spawn.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ace/INET_Addr.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "net/KoNetUtils.h"
#include "net/KoNetlink.h"
#include "platform/CKoRegistry.h"
#include "platform/KoPrefKeys.h"

extern char** environ;

namespace {

// An address text that is longer than this and begins with this prefix marks
// an interface on the studio's office network rather than the Talix network.
const char* const kOfficeSubnetPrefix = "192.168.0.";
const size_t kOfficeSubnetPrefixLength = 10;
const size_t kShortAddressLength = 9;

// Host-name buffer and the port the resolver is given (plays no part).
const size_t kHostNameBufferBytes = 255;
const unsigned short kResolverPort = 1234;

// Longest routing command, its words joined by single spaces.
const size_t kMaxRouteCommandBytes = 255;

const std::pair<int, const char*> sPairArray[2] = {{MacUtils::kDT_Host, "host"},
                                                   {MacUtils::kDT_Net, "net"}};
const std::map<int, std::string> mapDestinationTypeString(std::begin(sPairArray),
                                                          std::end(sPairArray));

using KoNetlink::AddrCache;
using KoNetlink::CacheObjects;
using KoNetlink::CachePtr;
using KoNetlink::LinkCache;
using KoNetlink::LinksByIndex;
using KoNetlink::OpenRouteSocket;
using KoNetlink::RouteCache;
using KoNetlink::SocketPtr;

std::string ipText(int family, const void* bytes) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(family, bytes, buf, sizeof buf)) return std::string();
  return buf;
}

std::string addrText(nl_addr* addr) {
  if (!addr) return std::string();
  const int family = nl_addr_get_family(addr);
  const unsigned len = nl_addr_get_len(addr);
  if ((family == AF_INET && len == 4) || (family == AF_INET6 && len == 16))
    return ipText(family, nl_addr_get_binary_addr(addr));
  return std::string();
}

std::string maskText(int prefixLength) {
  if (prefixLength < 0 || prefixLength > 32) return std::string();
  const uint32_t mask =
      prefixLength == 0 ? 0u : static_cast<uint32_t>(0xFFFFFFFFu << (32 - prefixLength));
  const uint32_t net = htonl(mask);
  return ipText(AF_INET, &net);
}

// Hardware address in the kernel's ":" form; empty when absent or all zero.
std::string hardwareAddress(rtnl_link* link) {
  nl_addr* addr = rtnl_link_get_addr(link);
  if (!addr || nl_addr_get_len(addr) == 0) return std::string();
  const auto* bytes = static_cast<const unsigned char*>(nl_addr_get_binary_addr(addr));
  const unsigned len = nl_addr_get_len(addr);
  if (std::all_of(bytes, bytes + len, [](unsigned char b) { return b == 0; })) return std::string();
  return KoNetUtils::detail::FormatHardwareAddress(bytes, len, ':');
}

bool isWireless(const char* name) {
  if (!name || !*name || strchr(name, '/')) return false;
  struct stat st;
  return stat((std::string("/sys/class/net/") + name + "/wireless").c_str(), &st) == 0;
}

enum class tLinkKind { kOther, kEthernet, kWireless };

tLinkKind linkKind(rtnl_link* link) {
  if (rtnl_link_get_flags(link) & IFF_LOOPBACK) return tLinkKind::kOther;
  if (rtnl_link_get_arptype(link) != ARPHRD_ETHER) return tLinkKind::kOther;
  if (hardwareAddress(link).empty()) return tLinkKind::kOther;
  if (isWireless(rtnl_link_get_name(link))) return tLinkKind::kWireless;
  if (rtnl_link_get_flags(link) & IFF_NOARP) return tLinkKind::kOther;
  return tLinkKind::kEthernet;
}

// Link kinds that group other links and stand for them on the network: a
// bond, team or bridge is physical when one of its ports is, a VLAN when the
// link below it is.
bool isGroupingKind(const std::string& kind) {
  return kind == "bond" || kind == "team" || kind == "bridge";
}

// How deep VLANs and groups may stack before a link counts as virtual.
const int kMaxStackDepth = 8;

// True when the link is backed by a device of its own (PCI, USB, virtio...):
// /sys/class/net/<name>/device exists. The sysfs entry is trusted only when
// it is this namespace's link (same interface index): a process that entered
// another network namespace without mounting its sysfs sees the old one.
bool hasDevice(rtnl_link* link) {
  const char* name = rtnl_link_get_name(link);
  if (!name || !*name || strchr(name, '/')) return false;
  const std::string base = std::string("/sys/class/net/") + name;
  FILE* f = fopen((base + "/ifindex").c_str(), "re");
  if (!f) return false;
  int index = -1;
  const bool read = fscanf(f, "%d", &index) == 1;
  fclose(f);
  if (!read || index != rtnl_link_get_ifindex(link)) return false;
  struct stat st;
  return stat((base + "/device").c_str(), &st) == 0;
}

// A physical link: one with a device, a bond/team/bridge with a physical
// port, or a VLAN over a physical link. Bridges of containers and virtual
// machines (docker0, virbr0), veth, tun/tap, vxlan, wireguard and the like
// have none of these.
bool isPhysical(rtnl_link* link, nl_cache* links, int depth) {
  if (depth > kMaxStackDepth) return false;
  const char* type = rtnl_link_get_type(link);
  const std::string kind = type ? type : "";
  if (kind == "vlan") {
    rtnl_link* lower = rtnl_link_get(links, rtnl_link_get_link(link));
    const bool physical = lower && isPhysical(lower, links, depth + 1);
    if (lower) rtnl_link_put(lower);
    return physical;
  }
  if (isGroupingKind(kind)) {
    const int index = rtnl_link_get_ifindex(link);
    for (rtnl_link* port : CacheObjects<rtnl_link>(links))
      if (rtnl_link_get_master(port) == index && isPhysical(port, links, depth + 1)) return true;
    return false;
  }
  return hasDevice(link);
}

// The links the inventory can list, in interface-index order, physical ones
// and virtual ones apart. A port of a bond, team or bridge is left out: its
// group carries its traffic and its address.
void listableLinks(nl_cache* links, bool includeWireless, std::vector<rtnl_link*>& physical,
                   std::vector<rtnl_link*>& virtualLinks) {
  for (rtnl_link* link : LinksByIndex(links)) {
    const tLinkKind kind = linkKind(link);
    if (kind == tLinkKind::kOther) continue;
    if (kind == tLinkKind::kWireless && !includeWireless) continue;
    if (rtnl_link_get_master(link) > 0) continue;
    (isPhysical(link, links, 0) ? physical : virtualLinks).push_back(link);
  }
}

// The links that the inventory lists: physical links; virtual ones only when
// there is no physical one (as on the test hosts, whose one link is a veth).
std::vector<rtnl_link*> rankedLinks(nl_cache* links, bool includeWireless) {
  std::vector<rtnl_link*> physical;
  std::vector<rtnl_link*> virtualLinks;
  listableLinks(links, includeWireless, physical, virtualLinks);
  return physical.empty() ? virtualLinks : physical;
}

std::string dashed(std::string mac) {
  std::replace(mac.begin(), mac.end(), ':', '-');
  return mac;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The first address record of the family on the interface, in cache order.
rtnl_addr* firstAddress(nl_cache* addrs, int ifindex, int family) {
  for (rtnl_addr* a : CacheObjects<rtnl_addr>(addrs))
    if (rtnl_addr_get_ifindex(a) == ifindex && rtnl_addr_get_family(a) == family) return a;
  return nullptr;
}

// The selected address of the interface with that index, from an address
// cache; empty when missing.
std::string addressOf(nl_cache* addrs, int ifindex, int addrType) {
  const int family = addrType == MacUtils::kIPT_IPv6Address ? AF_INET6 : AF_INET;
  rtnl_addr* a = firstAddress(addrs, ifindex, family);
  if (!a) return std::string();
  switch (addrType) {
    case MacUtils::kIPT_IPv4Address:
    case MacUtils::kIPT_IPv6Address:
      return addrText(rtnl_addr_get_local(a));
    case MacUtils::kIPT_IPv4SubnetMask:
      return maskText(rtnl_addr_get_prefixlen(a));
    case MacUtils::kIPT_IPv4Broadcast:
      return addrText(rtnl_addr_get_broadcast(a));
    default:
      return std::string();
  }
}

std::optional<std::string> present(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& w : words) {
    if (!text.empty()) text += ' ';
    text += w;
  }
  return text;
}

// Runs the words as a command, without a shell, and reaps it. True once it
// was started.
bool runCommand(const std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (const auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

}  // namespace

namespace KoPorting {

int GetNetworkInformation(std::vector<tInterfaceInfo>& infoVec, bool includeWireless) {
  SocketPtr sock = OpenRouteSocket();
  if (!sock) return -1;
  CachePtr links = LinkCache(sock.get());
  if (!links) return -1;
  CachePtr addrs = AddrCache(sock.get());  // without it, records have no addresses

  for (rtnl_link* link : rankedLinks(links.get(), includeWireless)) {
    tInterfaceInfo info;
    info.mMACAddress = dashed(hardwareAddress(link));
    const char* name = rtnl_link_get_name(link);
    info.mDisplayName = name ? name : "";
    if (addrs) {
      const int index = rtnl_link_get_ifindex(link);
      info.mIPAddress = addressOf(addrs.get(), index, MacUtils::kIPT_IPv4Address);
      info.mSubnetMask = addressOf(addrs.get(), index, MacUtils::kIPT_IPv4SubnetMask);
    }
    infoVec.push_back(info);
  }
  return 0;
}

bool GetLinkAddresses(const std::string& macAddress, tLinkAddresses& out) {
  if (macAddress.empty()) return false;
  SocketPtr sock = OpenRouteSocket();
  if (!sock) return false;
  CachePtr links = LinkCache(sock.get());
  if (!links) return false;
  // Among the links the wired inventory can list (a bridge and its port, or a
  // link and a helper link, may share one hardware address), physical ones
  // first, virtual ones too: a chosen virtual link stays the choice when a
  // physical one appears beside it (a USB adapter plugged in, a bridge given
  // a NIC), which would hide it from the inventory's list.
  std::vector<rtnl_link*> candidates;
  std::vector<rtnl_link*> virtualLinks;
  listableLinks(links.get(), false, candidates, virtualLinks);
  candidates.insert(candidates.end(), virtualLinks.begin(), virtualLinks.end());
  for (rtnl_link* link : candidates) {
    if (strcasecmp(dashed(hardwareAddress(link)).c_str(), macAddress.c_str()) != 0) continue;
    out = tLinkAddresses();
    out.mIndex = rtnl_link_get_ifindex(link);
    const char* name = rtnl_link_get_name(link);
    out.mName = name ? name : "";
    CachePtr addrs = AddrCache(sock.get());
    if (!addrs) return true;
    for (rtnl_addr* addr : CacheObjects<rtnl_addr>(addrs.get())) {
      if (rtnl_addr_get_ifindex(addr) != out.mIndex || rtnl_addr_get_family(addr) != AF_INET)
        continue;
      const std::string text = addrText(rtnl_addr_get_local(addr));
      if (!text.empty()) out.mIPv4Addresses.push_back(text);
    }
    return true;
  }
  return false;
}

int GetLinkSurvey(std::vector<tLinkSurvey>& out) {
  SocketPtr sock = OpenRouteSocket();
  if (!sock) return -1;
  CachePtr links = LinkCache(sock.get());
  if (!links) return -1;
  CachePtr addrs = AddrCache(sock.get());
  CachePtr routes = RouteCache(sock.get());

  std::vector<int> defaultRouteLinks;
  if (routes)
    for (rtnl_route* route : CacheObjects<rtnl_route>(routes.get())) {
      nl_addr* dst = rtnl_route_get_dst(route);
      if (rtnl_route_get_table(route) != RT_TABLE_MAIN || (dst && nl_addr_get_prefixlen(dst) != 0))
        continue;
      for (int i = 0; i < rtnl_route_get_nnexthops(route); ++i)
        if (rtnl_nexthop* nh = rtnl_route_nexthop_n(route, i))
          defaultRouteLinks.push_back(rtnl_route_nh_get_ifindex(nh));
    }

  for (rtnl_link* link : LinksByIndex(links.get())) {
    const tLinkKind kind = linkKind(link);
    if (kind == tLinkKind::kOther) continue;
    tLinkSurvey record;
    record.mIndex = rtnl_link_get_ifindex(link);
    const char* name = rtnl_link_get_name(link);
    record.mName = name ? name : "";
    record.mMACAddress = dashed(hardwareAddress(link));
    const unsigned flags = rtnl_link_get_flags(link);
    record.mUp = (flags & IFF_UP) != 0;
    record.mCarrier = record.mUp && (flags & IFF_RUNNING) != 0;
    record.mPhysical = isPhysical(link, links.get(), 0);
    record.mWireless = kind == tLinkKind::kWireless;
    record.mPort = rtnl_link_get_master(link) > 0;
    record.mDefaultRoute = std::find(defaultRouteLinks.begin(), defaultRouteLinks.end(),
                                     record.mIndex) != defaultRouteLinks.end();
    if (addrs)
      for (rtnl_addr* addr : CacheObjects<rtnl_addr>(addrs.get())) {
        if (rtnl_addr_get_ifindex(addr) != record.mIndex || rtnl_addr_get_family(addr) != AF_INET)
          continue;
        const std::string text = addrText(rtnl_addr_get_local(addr));
        if (!text.empty()) record.mIPv4Addresses.push_back(text);
      }
    out.push_back(record);
  }
  return 0;
}

bool DoesEnabledNetworkInterfaceExist() {
  std::vector<tInterfaceInfo> scratch;
  return GetNetworkInformation(scratch, false) == 0;
}

int SetCurrentMulticastInterface(const tInterfaceInfo& info) {
  CKoRegistry registry;
  registry.AddStringEntry(KoPrefKeys::kDiscoveryMulticastInterface, info.mMACAddress);
  return registry.AddStringEntry(KoPrefKeys::kDiscoveryIPAddressOnTalixSubNet, info.mIPAddress);
}

std::string GetCurrentMulticastInterface() {
  CKoRegistry registry;
  return registry.FindStringEntry(KoPrefKeys::kDiscoveryMulticastInterface);
}

void RestoreMulticastInterface(const std::vector<tInterfaceInfo>& infoVec) {
  if (infoVec.empty()) return;

  const std::string stored = GetCurrentMulticastInterface();
  if (!stored.empty()) {
    for (const auto& info : infoVec) {
      if (info.mMACAddress == stored) {
        SetCurrentMulticastInterface(info);
        return;
      }
    }
  }

  for (const auto& info : infoVec) {
    const std::string& ip = info.mIPAddress;
    if (ip.size() <= kShortAddressLength ||
        ip.compare(0, kOfficeSubnetPrefixLength, kOfficeSubnetPrefix) != 0) {
      SetCurrentMulticastInterface(info);
      return;
    }
  }
  SetCurrentMulticastInterface(infoVec.front());
}

std::string GetIPAddressOnTalixNetwork() {
  const std::string stored = GetCurrentMulticastInterface();
  if (!stored.empty()) {
    std::vector<tInterfaceInfo> infoVec;
    GetNetworkInformation(infoVec, false);
    for (const auto& info : infoVec)
      if (info.mMACAddress == stored) return info.mIPAddress;
    return std::string();
  }

  char hostName[kHostNameBufferBytes + 1] = {};
  if (gethostname(hostName, kHostNameBufferBytes) != 0) hostName[0] = '\0';
  // IPv4 asked for explicitly: the caller wants a dotted IPv4 text.
  ACE_INET_Addr addr(kResolverPort, hostName, AF_INET);
  char text[INET6_ADDRSTRLEN] = {};
  if (!addr.get_host_addr(text, sizeof text)) return "0.0.0.0";
  return text;
}

int AddMulticastRoute(const tInterfaceInfo&, const std::string&, const std::string&) {
  return -1;
}

int DeleteMulticastRoute(const std::string&, const std::string&) {
  return -1;
}

}  // namespace KoPorting

namespace MacUtils {

std::string DestinationTypeString(int destinationType) {
  auto it = mapDestinationTypeString.find(destinationType);
  return it == mapDestinationTypeString.end() ? std::string() : it->second;
}

std::optional<std::string> CreateIPAddressFromNetworkInterfaceBSDName(const char* bsdName,
                                                                      int addrType) {
  if (addrType < kIPT_IPv4Address || addrType > kIPT_IPv6Address) return std::nullopt;
  if (!bsdName || !*bsdName) return std::nullopt;
  SocketPtr sock = OpenRouteSocket();
  if (!sock) return std::nullopt;
  CachePtr links = LinkCache(sock.get());
  CachePtr addrs = AddrCache(sock.get());
  if (!links || !addrs) return std::nullopt;
  const int index = rtnl_link_name2i(links.get(), bsdName);
  if (index <= 0) return std::nullopt;
  return present(addressOf(addrs.get(), index, addrType));
}

std::optional<std::string> CreateIPv4AddressFromNetworkInterfaceBSDName(const char* bsdName) {
  return CreateIPAddressFromNetworkInterfaceBSDName(bsdName, kIPT_IPv4Address);
}

std::optional<std::string> CreateIPv4SubnetMaskFromNetworkInterfaceBSDName(const char* bsdName) {
  return CreateIPAddressFromNetworkInterfaceBSDName(bsdName, kIPT_IPv4SubnetMask);
}

std::optional<std::string> CreateIPv4BroadcastAddressFromNetworkInterfaceBSDName(
    const char* bsdName) {
  return CreateIPAddressFromNetworkInterfaceBSDName(bsdName, kIPT_IPv4Broadcast);
}

std::optional<std::string> CreateIPv6AddressFromNetworkInterfaceBSDName(const char* bsdName) {
  return CreateIPAddressFromNetworkInterfaceBSDName(bsdName, kIPT_IPv6Address);
}

std::optional<std::string> CreateIPv4GatewayAddressFromNetworkInterfaceBSDName(
    const char* bsdName) {
  if (!bsdName || !*bsdName) return std::nullopt;
  SocketPtr sock = OpenRouteSocket();
  if (!sock) return std::nullopt;
  CachePtr links = LinkCache(sock.get());
  CachePtr routes = RouteCache(sock.get());
  if (!links || !routes) return std::nullopt;
  const int index = rtnl_link_name2i(links.get(), bsdName);
  if (index <= 0) return std::nullopt;

  for (rtnl_route* route : CacheObjects<rtnl_route>(routes.get())) {
    if (rtnl_route_get_table(route) != RT_TABLE_MAIN) continue;
    nl_addr* dst = rtnl_route_get_dst(route);
    if (dst && nl_addr_get_prefixlen(dst) != 0) continue;  // default routes only
    const int hops = rtnl_route_get_nnexthops(route);
    for (int i = 0; i < hops; ++i) {
      rtnl_nexthop* nh = rtnl_route_nexthop_n(route, i);
      if (!nh || rtnl_route_nh_get_ifindex(nh) != index) continue;
      std::string gw = addrText(rtnl_route_nh_get_gateway(nh));
      if (!gw.empty()) return gw;
    }
  }
  return std::nullopt;
}

std::optional<std::string> CreateNetworkInterfaceBSDNameFromMacAddress(const char* macAddress) {
  if (!macAddress) return std::nullopt;
  SocketPtr sock = OpenRouteSocket();
  if (!sock) return std::nullopt;
  CachePtr links = LinkCache(sock.get());
  if (!links) return std::nullopt;
  const std::string wanted = lower(macAddress);
  for (rtnl_link* link : LinksByIndex(links.get())) {
    const char* name = rtnl_link_get_name(link);
    if (name && *name && !wanted.empty() && lower(hardwareAddress(link)) == wanted)
      return std::string(name);
  }
  return std::nullopt;
}

std::optional<std::string> CreateFirstWiredEthernetMacAddress() {
  SocketPtr sock = OpenRouteSocket();
  if (!sock) return std::nullopt;
  CachePtr links = LinkCache(sock.get());
  if (!links) return std::nullopt;
  for (rtnl_link* link : LinksByIndex(links.get()))
    if (linkKind(link) == tLinkKind::kEthernet) return present(hardwareAddress(link));
  return std::nullopt;
}

bool AddRoutingTableEntry(int destinationType, const char* destination, const char* gateway,
                          const char* interfaceName) {
  const std::string type = DestinationTypeString(destinationType);
  if (type.empty() || !destination || !*destination) return false;

  // A host route is one address; a network route names its prefix itself.
  std::string target = destination;
  if (destinationType == kDT_Host && target.find('/') == std::string::npos) target += "/32";

  std::vector<std::string> words{"ip", "route", "add", target};
  const bool hasGateway = gateway && *gateway;
  const bool hasInterface = interfaceName && *interfaceName;
  if (hasGateway) {
    words.push_back("via");
    words.push_back(gateway);
  } else if (!hasInterface) {
    return false;  // neither a next hop nor a device: nothing to route through
  }
  if (joined(words).size() > kMaxRouteCommandBytes) return false;
  if (hasInterface) {
    std::vector<std::string> withDevice = words;
    withDevice.push_back("dev");
    withDevice.push_back(interfaceName);
    if (joined(withDevice).size() <= kMaxRouteCommandBytes)
      words = withDevice;
    else if (!hasGateway)
      return false;
  }
  return runCommand(words);
}

bool DeleteRoutingTableEntry(const char* destination) {
  if (!destination || !*destination) return false;
  const std::vector<std::string> words{"ip", "route", "del", destination};
  if (joined(words).size() > kMaxRouteCommandBytes) return false;
  return runCommand(words);
}

}  // namespace MacUtils
