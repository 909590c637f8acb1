// KoNetUtils: multicast address settings and host identity.
//
// Multicast settings are preference entries under "Talix/Multicast/<entry>",
// all texts (dotted-quad addresses, decimal ports) that are neither parsed nor
// validated here, except the multicast time-to-live (see GetMulticastTTL),
// which the senders pass to the kernel. A getter returns the stored value, or its built-in default
// when the entry is absent or empty; reading never writes the store. A setter
// writes the entry; a failed write is lost silently. No state, no lock.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace KoNetUtils {

// Optional ini file in the program's folder; on this platform ini-file entries
// do nothing, so the preferences are used in every case.
extern const char* const kINIFileNamePX512_N;       // "PX512.ini"
extern const wchar_t* const kINIFileNamePX512_W;    // L"PX512.ini"
extern const char* const kINIFileSectionMultiCast;  // "Multicast"

// Defaults of the getters.
extern const char* const kDefaultMulticastPrefix;         // "224.1.239.0"
extern const char* const kDefaultMulticastPrefixNetMask;  // "255.255.255.0"
extern const char* const kDefaultMulticastTalix;          // "224.1.239.42"
extern const char* const kDefaultMulticastTalixPort;      // "4245"
extern const char* const kDefaultMulticastLogger;         // "224.1.239.3"
extern const char* const kDefaultMulticastLoggerPort;     // "4243"
extern const char* const kDefaultMulticastDiscovery;      // "224.1.239.2"
extern const char* const kDefaultMulticastDiscoveryPort;  // "4242"

// The multicast time-to-live of the system's senders (discovery pings, leaving
// notices, the log channel). 1 keeps every datagram on the local network; a
// site whose routers carry multicast raises it.
constexpr int kDefaultMulticastTTL = 1;
constexpr int kMaxMulticastTTL = 255;

std::string GetMulticastAddrPrefix();
std::string GetMulticastAddrPrefixNetMask();
std::string GetMulticastAddrTalix();
std::string GetMulticastAddrTalixPort();
std::string GetMulticastAddrLogger();
std::string GetMulticastAddrLoggerPort();
std::string GetMulticastAddrDiscovery();
std::string GetMulticastAddrDiscoveryPort();

void SetMulticastAddrPrefix(const std::string& value);
void SetMulticastAddrPrefixNetMask(const std::string& value);
void SetMulticastAddrTalix(const std::string& value);
void SetMulticastAddrTalixPort(const std::string& value);
void SetMulticastAddrLogger(const std::string& value);
void SetMulticastAddrLoggerPort(const std::string& value);
void SetMulticastAddrDiscovery(const std::string& value);
void SetMulticastAddrDiscoveryPort(const std::string& value);

// Entry "TTL": a decimal number from 1 to kMaxMulticastTTL. Unlike the texts
// above it is checked, because the senders hand it to the kernel: an absent or
// empty entry gives kDefaultMulticastTTL silently; anything else out of range
// or not a plain decimal number gives kDefaultMulticastTTL too and logs a
// warning once per distinct bad text in this process (the getter runs at
// every ORB start and must not fill the log).
int GetMulticastTTL();
// Writes "TTL" as given (not checked: the getter checks on reading).
void SetMulticastTTL(const std::string& value);

// True when "Custom" is non-empty and not "0". Only records the user's choice:
// the getters do not look at it.
bool GetMulticastUseCustom();
// Writes "Custom" as "1" or "0"; switching it off also clears the eight
// address and port entries and the time-to-live, so that their getters give
// the defaults again.
void SetMulticastUseCustom(bool useCustom);

// Host identifier: the hardware address of the first network interface, in
// interface-index order, that has one (loopback and all-zero addresses
// skipped), as lower-case hexadecimal byte pairs joined by "-"
// (00-1b-63-9a-bc-de). Empty when there is none or netlink cannot be read.
std::wstring GetFirstMACAddressWide();
std::string GetFirstMACAddressNarrow();

// The host name (at most 255 bytes); empty when it cannot be read.
std::string GetLocalHostNameNarrow();
// The same widened with the C library's multibyte conversion.
std::wstring GetLocalHostNameWide();

// The rule behind the host identifier, apart from netlink so that it can be
// shown on chosen interface lists.
namespace detail {
// The time-to-live a stored text stands for; false when the text is not a
// plain decimal number from 1 to kMaxMulticastTTL.
bool ParseMulticastTTL(const std::string& text, int& ttl);

struct tLinkHardware {
  int index = 0;  // interface index
  bool loopback = false;
  std::vector<unsigned char> address;  // hardware address; empty when none
};
// The identifier of links: the first by index that is not loopback and has a
// non-empty, not all-zero hardware address; empty when there is none.
std::string HostIdentifierOf(std::vector<tLinkHardware> links);
// bytes as lower-case hexadecimal pairs joined by separator (00-1b-63-...).
std::string FormatHardwareAddress(const unsigned char* bytes, std::size_t length, char separator);
// The links of this host from netlink; empty when netlink cannot be read.
std::vector<tLinkHardware> ReadLinkHardware();
}  // namespace detail

}  // namespace KoNetUtils
