/*
 * Reads and writes the multicast settings and derives a host's identity from its network links and
 * host name. The public getters and setters only pair a key with a default; two shared helpers do
 * the lookup and the storing, in an ini file beside the program if there is one and in the
 * registry. The time-to-live is the one setting parsed here, and a bad value falls back to the
 * default. The host identifier is built in steps: links are copied out of netlink into plain
 * records, one record is chosen, and its address is formatted. The only state kept between calls
 * is the last time-to-live text warned about, behind its own mutex.
 */
#include "net/KoNetUtils.h"

#include <net/if.h>
#include <net/if_arp.h>
#include <unistd.h>

#include <ace/Log_Msg.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "net/KoNetlink.h"
#include "platform/CKoRegistry.h"
#include "platform/KoPorting.h"
#include "platform/KoPrefKeys.h"

namespace KoNetUtils {

const char* const kINIFileNamePX512_N = "PX512.ini";
const wchar_t* const kINIFileNamePX512_W = L"PX512.ini";
const char* const kINIFileSectionMultiCast = "Multicast";

const char* const kDefaultMulticastPrefix = KoPrefKeys::kMulticastPrefixDefault;
const char* const kDefaultMulticastPrefixNetMask = KoPrefKeys::kMulticastPrefixNetMaskDefault;
const char* const kDefaultMulticastTalix = KoPrefKeys::kMulticastTalixDefault;
const char* const kDefaultMulticastTalixPort = KoPrefKeys::kMulticastTalixPortDefault;
const char* const kDefaultMulticastLogger = KoPrefKeys::kMulticastLoggerDefault;
const char* const kDefaultMulticastLoggerPort = KoPrefKeys::kMulticastLoggerPortDefault;
const char* const kDefaultMulticastDiscovery = KoPrefKeys::kMulticastDiscoveryDefault;
const char* const kDefaultMulticastDiscoveryPort = KoPrefKeys::kMulticastDiscoveryPortDefault;

namespace {

// Longest TTL text worth parsing ("255" with leading zeros to spare).
constexpr size_t kMaxTTLTextChars = 8;
constexpr size_t kHostNameBytes = 255;
constexpr size_t kWideHostNameChars = 2048;

// The name is resolved against the program's folder, so the working directory plays no part. The
// check runs anew at each lookup, so an ini file added later is noticed.
bool executableRelFileExists(const std::wstring& name) {
  std::wstring folder;
  KoPorting::GetWideProcessPath(folder);
  return KoPorting::PathExists(KoPorting::PathConcat(folder.c_str(), name.c_str()).c_str());
}

// key: a Talix/Multicast key of KoPrefKeys; the ini file names it by its entry.
std::string getMulticastSetting(const char* key, const std::string& defaultValue) {
  std::string result;
  if (executableRelFileExists(kINIFileNamePX512_W)) {
    KoPorting::GetIniFileEntry(kINIFileNamePX512_N, kINIFileSectionMultiCast,
                               KoPrefKeys::EntryName(key), result);
  }
  // An empty text means "not set" at each stage: the registry is asked only when the ini file gave
  // nothing, and the default is used only when both are empty.
  if (result.empty()) {
    CKoRegistry registry;
    result = registry.FindStringEntry(key);
  }
  return result.empty() ? defaultValue : result;
}

// The ini entry is written as well as the registry because the getter asks the ini file first: a
// non-empty entry left there would hide the new registry value.
void setMulticastSetting(const char* key, const std::string& value) {
  if (executableRelFileExists(kINIFileNamePX512_W)) {
    KoPorting::SetIniFileEntry(kINIFileNamePX512_N, kINIFileSectionMultiCast,
                               KoPrefKeys::EntryName(key), value);
  }
  CKoRegistry registry;
  registry.AddStringEntry(key, value);
}

}  // namespace

std::string GetMulticastAddrPrefix() {
  return getMulticastSetting(KoPrefKeys::kMulticastPrefix, kDefaultMulticastPrefix);
}
std::string GetMulticastAddrPrefixNetMask() {
  return getMulticastSetting(KoPrefKeys::kMulticastPrefixNetMask, kDefaultMulticastPrefixNetMask);
}
std::string GetMulticastAddrTalix() {
  return getMulticastSetting(KoPrefKeys::kMulticastTalix, kDefaultMulticastTalix);
}
std::string GetMulticastAddrTalixPort() {
  return getMulticastSetting(KoPrefKeys::kMulticastTalixPort, kDefaultMulticastTalixPort);
}
std::string GetMulticastAddrLogger() {
  return getMulticastSetting(KoPrefKeys::kMulticastLogger, kDefaultMulticastLogger);
}
std::string GetMulticastAddrLoggerPort() {
  return getMulticastSetting(KoPrefKeys::kMulticastLoggerPort, kDefaultMulticastLoggerPort);
}
std::string GetMulticastAddrDiscovery() {
  return getMulticastSetting(KoPrefKeys::kMulticastDiscovery, kDefaultMulticastDiscovery);
}
std::string GetMulticastAddrDiscoveryPort() {
  return getMulticastSetting(KoPrefKeys::kMulticastDiscoveryPort, kDefaultMulticastDiscoveryPort);
}

// Setting an empty text brings the getter's default back, since the lookup takes empty as unset.
// The same holds for the setters below.
void SetMulticastAddrPrefix(const std::string& value) {
  setMulticastSetting(KoPrefKeys::kMulticastPrefix, value);
}
void SetMulticastAddrPrefixNetMask(const std::string& value) {
  setMulticastSetting(KoPrefKeys::kMulticastPrefixNetMask, value);
}
void SetMulticastAddrTalix(const std::string& value) {
  setMulticastSetting(KoPrefKeys::kMulticastTalix, value);
}
void SetMulticastAddrTalixPort(const std::string& value) {
  setMulticastSetting(KoPrefKeys::kMulticastTalixPort, value);
}
void SetMulticastAddrLogger(const std::string& value) {
  setMulticastSetting(KoPrefKeys::kMulticastLogger, value);
}
void SetMulticastAddrLoggerPort(const std::string& value) {
  setMulticastSetting(KoPrefKeys::kMulticastLoggerPort, value);
}
void SetMulticastAddrDiscovery(const std::string& value) {
  setMulticastSetting(KoPrefKeys::kMulticastDiscovery, value);
}
void SetMulticastAddrDiscoveryPort(const std::string& value) {
  setMulticastSetting(KoPrefKeys::kMulticastDiscoveryPort, value);
}

int GetMulticastTTL() {
  // The empty default lets an unset entry return silently, apart from a bad text, which is worth a
  // warning.
  const std::string text = getMulticastSetting(KoPrefKeys::kMulticastTTL, "");
  if (text.empty()) return kDefaultMulticastTTL;
  int ttl = kDefaultMulticastTTL;
  if (detail::ParseMulticastTTL(text, ttl)) return ttl;
  // One line per bad text: a value that stays wrong is read at every start of
  // the ORB, and a new wrong value still gets its own line.
  static std::mutex sLoggedLock;
  // Holds only the latest bad text: reading "0", "0" and then "300" logs two lines.
  static std::string sLogged;
  bool log = false;
  {
    // Comparing and storing under one lock lets a single thread log when several read the same bad
    // text at once. The logging itself waits until the lock is released.
    std::lock_guard<std::mutex> guard(sLoggedLock);
    if (sLogged != text) {
      sLogged = text;
      log = true;
    }
  }
  if (log) {
    // The stored text can have any length, so at most 32 characters of it go into the log line.
    ACE_ERROR((LM_WARNING, ACE_TEXT("%C '%C' is not a number from 1 to %d; using %d\n"),
               KoPrefKeys::kMulticastTTL, text.substr(0, 32).c_str(), kMaxMulticastTTL,
               kDefaultMulticastTTL));
  }
  return kDefaultMulticastTTL;
}

void SetMulticastTTL(const std::string& value) {
  setMulticastSetting(KoPrefKeys::kMulticastTTL, value);
}

bool GetMulticastUseCustom() {
  const std::string value = getMulticastSetting(KoPrefKeys::kMulticastCustom, "");
  // Any other text counts as on, even "no".
  return !value.empty() && value != "0";
}

void SetMulticastUseCustom(bool useCustom) {
  setMulticastSetting(KoPrefKeys::kMulticastCustom, useCustom ? "1" : "0");
  // Switching on leaves the stored addresses, ports and time-to-live as they are.
  if (useCustom) return;
  // A new custom setting must be added to this list, or its value would outlive switching the
  // custom settings off.
  for (const char* entry :
       {KoPrefKeys::kMulticastPrefix, KoPrefKeys::kMulticastPrefixNetMask,
        KoPrefKeys::kMulticastDiscovery, KoPrefKeys::kMulticastDiscoveryPort,
        KoPrefKeys::kMulticastLogger, KoPrefKeys::kMulticastLoggerPort, KoPrefKeys::kMulticastTalix,
        KoPrefKeys::kMulticastTalixPort, KoPrefKeys::kMulticastTTL}) {
    setMulticastSetting(entry, "");
  }
}

// ---------------------------------------------------------------------------
// Host identity.

namespace detail {

bool ParseMulticastTTL(const std::string& text, int& ttl) {
  // The length limit also keeps the sum below from overflowing: eight digits give at most
  // 99999999, which fits an int.
  if (text.empty() || text.size() > kMaxTTLTextChars) return false;
  int value = 0;
  for (char c : text) {
    // Signs, spaces and decimal points are refused, while leading zeros pass: "0064" gives 64.
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > kMaxMulticastTTL) return false;
  // Written only on success, so the caller's value survives a refused text such as "256".
  ttl = value;
  return true;
}

std::string HostIdentifierOf(std::vector<tLinkHardware> links) {
  // Sorting makes the choice independent of the order in which the links arrive. The list is taken
  // by value, so the caller's own order is untouched.
  std::stable_sort(links.begin(), links.end(), [](const tLinkHardware& a, const tLinkHardware& b) {
    return a.index < b.index;
  });
  for (const auto& link : links) {
    if (link.loopback || link.address.empty()) continue;
    if (std::all_of(link.address.begin(), link.address.end(),
                    [](unsigned char byte) { return byte == 0; })) {
      continue;
    }
    return FormatHardwareAddress(link.address.data(), link.address.size(), '-');
  }
  return std::string();
}

std::string FormatHardwareAddress(const unsigned char* bytes, std::size_t length, char separator) {
  static const char kHexDigits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < length; ++i) {
    if (i > 0) text += separator;
    // The high half of the byte comes first: 0x1b gives '1', then 'b'. Six bytes with separators
    // make 17 characters, and a length of zero gives an empty text.
    text += kHexDigits[bytes[i] >> 4];
    text += kHexDigits[bytes[i] & 0xf];
  }
  return text;
}

std::vector<tLinkHardware> ReadLinkHardware() {
  std::vector<tLinkHardware> links;
  KoNetlink::SocketPtr sock = KoNetlink::OpenRouteSocket();
  // A failure here looks the same to the caller as a host without links: the identifier comes out
  // empty.
  if (!sock) return links;
  KoNetlink::CachePtr cache = KoNetlink::LinkCache(sock.get());
  if (!cache) return links;
  for (rtnl_link* link : KoNetlink::CacheObjects<rtnl_link>(cache.get())) {
    tLinkHardware hardware;
    hardware.index = rtnl_link_get_ifindex(link);
    // Either sign is enough to mark the link as loopback.
    hardware.loopback = (rtnl_link_get_flags(link) & IFF_LOOPBACK) != 0 ||
                        rtnl_link_get_arptype(link) == ARPHRD_LOOPBACK;
    nl_addr* address = rtnl_link_get_addr(link);
    if (address != nullptr && nl_addr_get_len(address) > 0) {
      const auto* bytes = static_cast<const unsigned char*>(nl_addr_get_binary_addr(address));
      // The bytes are copied because the link and its address belong to the cache, which is freed
      // on return.
      hardware.address.assign(bytes, bytes + nl_addr_get_len(address));
    }
    links.push_back(std::move(hardware));
  }
  return links;
}

}  // namespace detail

std::wstring GetFirstMACAddressWide() {
  return tString(detail::HostIdentifierOf(detail::ReadLinkHardware()));
}

std::string GetFirstMACAddressNarrow() {
  // Going through the wide form loses nothing, as the identifier holds only hexadecimal digits and
  // '-'.
  return tString(GetFirstMACAddressWide());
}

std::string GetLocalHostNameNarrow() {
  char buffer[kHostNameBytes + 1] = {0};
  if (::gethostname(buffer, kHostNameBytes) != 0) return std::string();
  // POSIX leaves open whether a truncated name is terminated, so the spare last byte is set to
  // zero.
  buffer[kHostNameBytes] = '\0';
  return buffer;
}

std::wstring GetLocalHostNameWide() {
  const std::string narrow = GetLocalHostNameNarrow();
  wchar_t buffer[kWideHostNameChars] = {0};
  // One place is kept for the terminator. The name has at most 255 bytes and yields no more wide
  // characters than bytes, so it always fits.
  const size_t converted = std::mbstowcs(buffer, narrow.c_str(), kWideHostNameChars - 1);
  if (converted != static_cast<size_t>(-1)) return std::wstring(buffer, converted);
  // Not representable in the C library's locale: read it as UTF-8.
  return tString(narrow);
}

}  // namespace KoNetUtils
