// The host's network interfaces as the discovery service sees them: the
// inventory of wired (and optionally wireless) interfaces, the choice of the
// interface that carries the Talix multicast traffic, and the per-interface
// address, gateway and routing helpers behind them.
//
// The inventory comes from the kernel over rtnetlink (libnl-route):
//   - links are listed in interface-index order;
//   - a link is Ethernet when its ARP hardware type is Ethernet, it is not the
//     loopback, it can carry ARP (no IFF_NOARP: ifb and dummy devices are
//     left out) and its hardware address is not all zero;
//   - a link is Wi-Fi when /sys/class/net/<name>/wireless exists (checked
//     before the Ethernet rule, since Wi-Fi links report Ethernet framing);
//   - physical links come first: links backed by a device of their own
//     (/sys/class/net/<name>/device), bonds, teams and bridges with such a
//     port, VLANs over them. Virtual links (the bridges of containers and
//     virtual machines, veth, tun/tap, vxlan, wireguard...) are listed only
//     when there is no physical one, and ports of a bond, team or bridge are
//     never listed (their group is).
//
// The choice of the multicast interface lives in the preferences registry and
// is shared with every program of the user on this host:
//   "Discovery/MulticastInterface"     hardware address of the chosen interface
//   "Discovery/IPAddressOnTalixSubNet" its IPv4 address when it was stored
//
// Nothing here keeps state besides those two entries; any thread may call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace KoPorting {

// One network interface of the host. Plain value record.
struct tInterfaceInfo {
  tInterfaceInfo() = default;

  std::string mMACAddress;   // hardware address, bytes separated by "-"; empty when none
  std::string mDisplayName;  // the name users know the interface by (UTF-8)
  std::string mIPAddress;    // first IPv4 address, dotted; empty when none
  std::string mSubnetMask;   // first IPv4 subnet mask, dotted; empty when none
  int32_t mNumber = 0;       // unused on this platform (zero, so copies never read garbage)
};

// Appends one record per Ethernet interface (and per Wi-Fi interface when
// includeWireless is true) to infoVec, physical ones in interface-index order,
// or the virtual ones when there is no physical one. The vector is not
// cleared. An interface without addresses is listed all the same.
// Returns 0 once the kernel's interface list was read (even when it lists no
// qualifying interface: look at the vector's length to know whether there is
// a network), and -1 when netlink cannot be reached at all; infoVec is then
// unchanged.
int GetNetworkInformation(std::vector<tInterfaceInfo>& infoVec, bool includeWireless);

// True when the wired inventory can be read (GetNetworkInformation returns 0).
bool DoesEnabledNetworkInterfaceExist();

// Stores info as the multicast interface: writes "Discovery/MulticastInterface"
// with info.mMACAddress, then "Discovery/IPAddressOnTalixSubNet" with
// info.mIPAddress. Returns the second write's result (0 or -1).
int SetCurrentMulticastInterface(const tInterfaceInfo& info);

// The stored hardware address of the multicast interface; empty when none.
std::string GetCurrentMulticastInterface();

// Restores the multicast interface from infoVec: the stored interface when it
// is still listed (its address is stored afresh), otherwise the first record
// whose IPv4 address is short (at most 9 characters, none included) or does
// not begin "192.168.0.", otherwise the first record. An empty list stores
// nothing.
void RestoreMulticastInterface(const std::vector<tInterfaceInfo>& infoVec);

// One link found by its hardware address, as the kernel has it now.
struct tLinkAddresses {
  int mIndex = 0;                           // interface index (changes when the link is re-created)
  std::string mName;                        // interface name
  std::vector<std::string> mIPv4Addresses;  // dotted, in the kernel's order; may be empty
};

// Reads the link whose hardware address equals macAddress (the "-" form of
// tInterfaceInfo, case ignored) with its IPv4 addresses, among the links that
// GetNetworkInformation can list without Wi-Fi (a bridge, not its port;
// physical links before virtual ones, and virtual ones also beside physical
// ones: a choice made among virtual links stays when a physical one appears).
// False when no such link has it, macAddress is empty, or netlink cannot be
// read.
bool GetLinkAddresses(const std::string& macAddress, tLinkAddresses& out);

// One Ethernet or Wi-Fi link of the host as a diagnosis sees it: every such
// link, virtual ones and ports included, with its state and whether the
// default route leaves through it. Plain value record.
struct tLinkSurvey {
  int mIndex = 0;
  std::string mName;
  std::string mMACAddress;                  // "-" form, as tInterfaceInfo
  std::vector<std::string> mIPv4Addresses;  // dotted, in the kernel's order
  bool mUp = false;                         // set up by the administrator (IFF_UP)
  bool mCarrier = false;                    // up and the kernel reports it running (IFF_RUNNING)
  bool mPhysical = false;      // the inventory's rule: a device, or a group or VLAN over one
  bool mWireless = false;      // /sys/class/net/<name>/wireless exists
  bool mPort = false;          // a port of a bond, team or bridge (the group stands for it)
  bool mDefaultRoute = false;  // an IPv4 default route of the main table leaves through it
};

// Appends every Ethernet and Wi-Fi link of the host, in interface-index order.
// Returns 0 once the kernel's links were read, -1 when netlink cannot be
// reached (out unchanged). Addresses or routes that cannot be read leave those
// members empty or false.
int GetLinkSurvey(std::vector<tLinkSurvey>& out);

// The current IPv4 address of the stored multicast interface, read from a
// fresh wired inventory; empty when that interface is gone or has no IPv4
// address. With no interface stored: the address the host name resolves to,
// "0.0.0.0" when it does not resolve.
std::string GetIPAddressOnTalixNetwork();

// No part of the system changes routes; both do nothing and return -1.
int AddMulticastRoute(const tInterfaceInfo& info, const std::string& address,
                      const std::string& mask);
int DeleteMulticastRoute(const std::string& address, const std::string& mask);

}  // namespace KoPorting

// Readers of per-interface network configuration and the routing helpers.
// Every Create* function returns a new string owned by the caller, or
// std::nullopt when any piece of the configuration is missing; none throws.
namespace MacUtils {

enum tDestinationType { kDT_Host = 0, kDT_Net = 1 };

enum tIPAddrType {
  kIPT_IPv4Address = 0,
  kIPT_IPv4SubnetMask = 1,
  kIPT_IPv4Broadcast = 2,
  kIPT_IPv6Address = 3
};

// The word the routing utility uses for a destination type ("host", "net");
// empty for any other value.
std::string DestinationTypeString(int destinationType);

// The first address of the selected kind on the interface named bsdName
// (for example "eth0"). A selector outside 0..3 gives nullopt.
std::optional<std::string> CreateIPAddressFromNetworkInterfaceBSDName(const char* bsdName,
                                                                      int addrType);
std::optional<std::string> CreateIPv4AddressFromNetworkInterfaceBSDName(const char* bsdName);
std::optional<std::string> CreateIPv4SubnetMaskFromNetworkInterfaceBSDName(const char* bsdName);
std::optional<std::string> CreateIPv4BroadcastAddressFromNetworkInterfaceBSDName(
    const char* bsdName);
std::optional<std::string> CreateIPv6AddressFromNetworkInterfaceBSDName(const char* bsdName);

// The IPv4 router reached through the interface (the gateway of a default
// route over it); nullopt for a null name or when there is none.
std::optional<std::string> CreateIPv4GatewayAddressFromNetworkInterfaceBSDName(const char* bsdName);

// The name of the first interface whose hardware address (":" form, case
// ignored) equals macAddress; nullopt for a null address or no match.
std::optional<std::string> CreateNetworkInterfaceBSDNameFromMacAddress(const char* macAddress);

// The hardware address (":" form) of the first Ethernet interface that has one.
std::optional<std::string> CreateFirstWiredEthernetMacAddress();

// Add or delete a route by running `ip route` (no shell, each word its own
// argument). A destination type other than kDT_Host/kDT_Net or a null
// destination gives false with nothing run; so does a command longer than 255
// bytes (an interface clause that does not fit is dropped instead). Returns
// true once the command was started; its exit status is not looked at (the
// child is reaped before returning).
bool AddRoutingTableEntry(int destinationType, const char* destination, const char* gateway,
                          const char* interfaceName);
bool DeleteRoutingTableEntry(const char* destination);

}  // namespace MacUtils
