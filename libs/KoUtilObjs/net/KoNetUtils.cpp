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

namespace KoNetUtils {

const char* const kINIFileNamePX512_N = "PX512.ini";
const wchar_t* const kINIFileNamePX512_W = L"PX512.ini";
const char* const kINIFileSectionMultiCast = "Multicast";

const char* const kDefaultMulticastPrefix = "224.1.239.0";
const char* const kDefaultMulticastPrefixNetMask = "255.255.255.0";
const char* const kDefaultMulticastTalix = "224.1.239.42";
const char* const kDefaultMulticastTalixPort = "4245";
const char* const kDefaultMulticastLogger = "224.1.239.3";
const char* const kDefaultMulticastLoggerPort = "4243";
const char* const kDefaultMulticastDiscovery = "224.1.239.2";
const char* const kDefaultMulticastDiscoveryPort = "4242";

namespace {

const char* const kMulticastContextPath = "Talix/Multicast";
const char* const kCustomEntry = "Custom";
const char* const kPrefixEntry = "Prefix";
const char* const kPrefixNetMaskEntry = "PrefixNetMask";
const char* const kTalixEntry = "Talix";
const char* const kTalixPortEntry = "TalixPort";
const char* const kLoggerEntry = "Logger";
const char* const kLoggerPortEntry = "LoggerPort";
const char* const kDiscoveryEntry = "Discovery";
const char* const kDiscoveryPortEntry = "DiscoveryPort";
const char* const kTTLEntry = "TTL";
// Longest TTL text worth parsing ("255" with leading zeros to spare).
constexpr size_t kMaxTTLTextChars = 8;
constexpr size_t kHostNameBytes = 255;
constexpr size_t kWideHostNameChars = 2048;

bool executableRelFileExists(const std::wstring& name) {
  std::wstring folder;
  KoPorting::GetWideProcessPath(folder);
  return KoPorting::PathExists(KoPorting::PathConcat(folder.c_str(), name.c_str()).c_str());
}

std::string getMulticastSetting(const std::string& name, const std::string& defaultValue) {
  std::string result;
  if (executableRelFileExists(kINIFileNamePX512_W)) {
    KoPorting::GetIniFileEntry(kINIFileNamePX512_N, kINIFileSectionMultiCast, name, result);
  }
  if (result.empty()) {
    CKoRegistry registry;
    result = registry.FindStringEntry(kMulticastContextPath, name, "", 0);
  }
  return result.empty() ? defaultValue : result;
}

void setMulticastSetting(const std::string& name, const std::string& value) {
  if (executableRelFileExists(kINIFileNamePX512_W)) {
    KoPorting::SetIniFileEntry(kINIFileNamePX512_N, kINIFileSectionMultiCast, name, value);
  }
  CKoRegistry registry;
  registry.AddStringEntry(kMulticastContextPath, name, value);
}

}  // namespace

std::string GetMulticastAddrPrefix() {
  return getMulticastSetting(kPrefixEntry, kDefaultMulticastPrefix);
}
std::string GetMulticastAddrPrefixNetMask() {
  return getMulticastSetting(kPrefixNetMaskEntry, kDefaultMulticastPrefixNetMask);
}
std::string GetMulticastAddrTalix() {
  return getMulticastSetting(kTalixEntry, kDefaultMulticastTalix);
}
std::string GetMulticastAddrTalixPort() {
  return getMulticastSetting(kTalixPortEntry, kDefaultMulticastTalixPort);
}
std::string GetMulticastAddrLogger() {
  return getMulticastSetting(kLoggerEntry, kDefaultMulticastLogger);
}
std::string GetMulticastAddrLoggerPort() {
  return getMulticastSetting(kLoggerPortEntry, kDefaultMulticastLoggerPort);
}
std::string GetMulticastAddrDiscovery() {
  return getMulticastSetting(kDiscoveryEntry, kDefaultMulticastDiscovery);
}
std::string GetMulticastAddrDiscoveryPort() {
  return getMulticastSetting(kDiscoveryPortEntry, kDefaultMulticastDiscoveryPort);
}

void SetMulticastAddrPrefix(const std::string& value) {
  setMulticastSetting(kPrefixEntry, value);
}
void SetMulticastAddrPrefixNetMask(const std::string& value) {
  setMulticastSetting(kPrefixNetMaskEntry, value);
}
void SetMulticastAddrTalix(const std::string& value) {
  setMulticastSetting(kTalixEntry, value);
}
void SetMulticastAddrTalixPort(const std::string& value) {
  setMulticastSetting(kTalixPortEntry, value);
}
void SetMulticastAddrLogger(const std::string& value) {
  setMulticastSetting(kLoggerEntry, value);
}
void SetMulticastAddrLoggerPort(const std::string& value) {
  setMulticastSetting(kLoggerPortEntry, value);
}
void SetMulticastAddrDiscovery(const std::string& value) {
  setMulticastSetting(kDiscoveryEntry, value);
}
void SetMulticastAddrDiscoveryPort(const std::string& value) {
  setMulticastSetting(kDiscoveryPortEntry, value);
}

int GetMulticastTTL() {
  const std::string text = getMulticastSetting(kTTLEntry, "");
  if (text.empty()) return kDefaultMulticastTTL;
  int ttl = kDefaultMulticastTTL;
  if (detail::ParseMulticastTTL(text, ttl)) return ttl;
  // One line per bad text: a value that stays wrong is read at every start of
  // the ORB, and a new wrong value still gets its own line.
  static std::mutex sLoggedLock;
  static std::string sLogged;
  bool log = false;
  {
    std::lock_guard<std::mutex> guard(sLoggedLock);
    if (sLogged != text) {
      sLogged = text;
      log = true;
    }
  }
  if (log) {
    ACE_ERROR((LM_WARNING,
               ACE_TEXT("Talix/Multicast/TTL '%C' is not a number from 1 to %d; using %d\n"),
               text.substr(0, 32).c_str(), kMaxMulticastTTL, kDefaultMulticastTTL));
  }
  return kDefaultMulticastTTL;
}

void SetMulticastTTL(const std::string& value) {
  setMulticastSetting(kTTLEntry, value);
}

bool GetMulticastUseCustom() {
  const std::string value = getMulticastSetting(kCustomEntry, "");
  return !value.empty() && value != "0";
}

void SetMulticastUseCustom(bool useCustom) {
  setMulticastSetting(kCustomEntry, useCustom ? "1" : "0");
  if (useCustom) return;
  for (const char* entry :
       {kPrefixEntry, kPrefixNetMaskEntry, kDiscoveryEntry, kDiscoveryPortEntry, kLoggerEntry,
        kLoggerPortEntry, kTalixEntry, kTalixPortEntry, kTTLEntry}) {
    setMulticastSetting(entry, "");
  }
}

// ---------------------------------------------------------------------------
// Host identity.

namespace detail {

bool ParseMulticastTTL(const std::string& text, int& ttl) {
  if (text.empty() || text.size() > kMaxTTLTextChars) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > kMaxMulticastTTL) return false;
  ttl = value;
  return true;
}

std::string HostIdentifierOf(std::vector<tLinkHardware> links) {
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
    text += kHexDigits[bytes[i] >> 4];
    text += kHexDigits[bytes[i] & 0xf];
  }
  return text;
}

std::vector<tLinkHardware> ReadLinkHardware() {
  std::vector<tLinkHardware> links;
  KoNetlink::SocketPtr sock = KoNetlink::OpenRouteSocket();
  if (!sock) return links;
  KoNetlink::CachePtr cache = KoNetlink::LinkCache(sock.get());
  if (!cache) return links;
  for (rtnl_link* link : KoNetlink::CacheObjects<rtnl_link>(cache.get())) {
    tLinkHardware hardware;
    hardware.index = rtnl_link_get_ifindex(link);
    hardware.loopback = (rtnl_link_get_flags(link) & IFF_LOOPBACK) != 0 ||
                        rtnl_link_get_arptype(link) == ARPHRD_LOOPBACK;
    nl_addr* address = rtnl_link_get_addr(link);
    if (address != nullptr && nl_addr_get_len(address) > 0) {
      const auto* bytes = static_cast<const unsigned char*>(nl_addr_get_binary_addr(address));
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
  return tString(GetFirstMACAddressWide());
}

std::string GetLocalHostNameNarrow() {
  char buffer[kHostNameBytes + 1] = {0};
  if (::gethostname(buffer, kHostNameBytes) != 0) return std::string();
  buffer[kHostNameBytes] = '\0';
  return buffer;
}

std::wstring GetLocalHostNameWide() {
  const std::string narrow = GetLocalHostNameNarrow();
  wchar_t buffer[kWideHostNameChars] = {0};
  const size_t converted = std::mbstowcs(buffer, narrow.c_str(), kWideHostNameChars - 1);
  if (converted != static_cast<size_t>(-1)) return std::wstring(buffer, converted);
  // Not representable in the C library's locale: read it as UTF-8.
  return tString(narrow);
}

}  // namespace KoNetUtils
