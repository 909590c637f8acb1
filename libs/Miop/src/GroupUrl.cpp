// Parsing of corbaloc:miop group URLs:
//   corbaloc:miop:[1.0@]1.0-<domain>-<group id>[-<ref version>]/<IPv4>:<port>
// The domain runs up to the first '-' after the component version, as other
// ORBs read it, so a domain cannot contain '-'.
#include <Miop/MiopCore.h>

#include <arpa/inet.h>
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace Miop {

BadGroupUrl::BadGroupUrl(std::string message)
    : CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO), mMessage(std::move(message)) {}

namespace {

const char kScheme[] = "corbaloc:miop:";
const std::size_t kMaxUrlLength = 1024;    // characters; longer texts are refused
const std::size_t kMaxDomainLength = 255;  // characters of a group domain id
const std::size_t kShownUrlLength = 120;   // characters of the URL quoted in a message

// Being noreturn, it lets ParseGroupUrl carry on after each check without an else branch.
[[noreturn]] void refuse(const std::string& why, const std::string& url) {
  std::string shown = url.substr(0, kShownUrlLength);
  if (url.size() > kShownUrlLength) shown += "...";
  throw BadGroupUrl("bad MIOP group URL \"" + shown + "\": " + why);
}

bool isDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Decimal digits to an unsigned value no larger than max.
bool toUnsigned(const std::string& s, unsigned long long max, unsigned long long& out) {
  // The digit test comes first because strtoull would also take blanks and a sign, and would turn
  // "-1" into a huge value. Twenty digits are enough for 2^64-1; leading zeros count towards them.
  if (!isDigits(s) || s.size() > 20) return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v > max) return false;
  out = v;
  return true;
}

}  // namespace

tGroupUrl ParseGroupUrl(const char* text) {
  if (text == nullptr) throw BadGroupUrl("bad MIOP group URL: null text");
  // Reads at most 1025 characters, one more than the limit, so an overlong text is noticed without
  // running through all of it.
  const std::string url(text, strnlen(text, kMaxUrlLength + 1));
  if (url.size() > kMaxUrlLength) refuse("longer than 1024 characters", url);
  const std::size_t schemeLen = sizeof(kScheme) - 1;
  if (url.size() < schemeLen || strncasecmp(url.c_str(), kScheme, schemeLen) != 0)
    refuse("does not start with \"corbaloc:miop:\"", url);
  std::string rest = url.substr(schemeLen);

  // Optional protocol version "1.0@".
  const std::size_t at = rest.find('@');
  const std::size_t slash = rest.find('/');
  if (at != std::string::npos && (slash == std::string::npos || at < slash)) {
    if (rest.substr(0, at) != "1.0")
      refuse("MIOP version \"" + rest.substr(0, at) + "\" is not 1.0", url);
    rest = rest.substr(at + 1);
  }
  if (rest.compare(0, 4, "1.0-") != 0) refuse("group component version must be \"1.0-\"", url);
  rest = rest.substr(4);

  const std::size_t groupEnd = rest.find('/');
  if (groupEnd == std::string::npos) refuse("no \"/<address>:<port>\" after the group", url);
  const std::string group = rest.substr(0, groupEnd);
  const std::string endpoint = rest.substr(groupEnd + 1);

  tGroupUrl out;
  // For the group "Dom-7-2" the domain is "Dom" and ids is "7-2", which then splits into group id
  // 7 and version 2. A further dash, as in "7-2-3", leaves "2-3" as the version and fails the
  // digit test.
  const std::size_t dash = group.find('-');
  if (dash == std::string::npos) refuse("no group id after the domain", url);
  out.domainId = group.substr(0, dash);
  if (out.domainId.empty()) refuse("empty group domain", url);
  if (out.domainId.size() > kMaxDomainLength) refuse("group domain too long", url);
  for (char c : out.domainId)
    if (!std::isprint(static_cast<unsigned char>(c)) || c == '/')
      refuse("group domain has a character that is not printable", url);

  std::string ids = group.substr(dash + 1);
  std::string idText = ids, versionText;
  const std::size_t dash2 = ids.find('-');
  if (dash2 != std::string::npos) {
    idText = ids.substr(0, dash2);
    versionText = ids.substr(dash2 + 1);
    // Refused here because further down an empty versionText means that the URL gave no version.
    if (versionText.empty()) refuse("empty group reference version", url);
  }
  unsigned long long value = 0;
  if (!toUnsigned(idText, 0xFFFFFFFFull, value))
    refuse("group id \"" + idText + "\" is not a decimal number below 2^32", url);
  out.groupId = static_cast<CORBA::ULong>(value);
  if (!versionText.empty()) {
    if (!toUnsigned(versionText, 0xFFFFFFFFull, value))
      refuse("group reference version \"" + versionText + "\" is not a decimal number below 2^32",
             url);
    out.groupVersion = static_cast<CORBA::ULong>(value);
  }

  if (!endpoint.empty() && endpoint[0] == '[') refuse("IPv6 groups are not supported", url);
  // Splits at the last colon, so any earlier one ends up in the address, where inet_pton refuses
  // it.
  const std::size_t colon = endpoint.rfind(':');
  if (colon == std::string::npos) refuse("no \":<port>\" after the address", url);
  out.address = endpoint.substr(0, colon);
  const std::string portText = endpoint.substr(colon + 1);
  in_addr addr{};
  if (out.address.empty() || inet_pton(AF_INET, out.address.c_str(), &addr) != 1)
    refuse("address \"" + out.address + "\" is not a dotted IPv4 address", url);
  if (!IN_MULTICAST(ntohl(addr.s_addr)))
    refuse("address \"" + out.address + "\" is not an IPv4 multicast group", url);
  // toUnsigned has only an upper bound, so port 0 needs its own test.
  if (!toUnsigned(portText, 65535, value) || value == 0)
    refuse("port \"" + portText + "\" is not a number from 1 to 65535", url);
  out.port = static_cast<CORBA::UShort>(value);
  return out;
}

// Writes one fixed spelling: lower-case scheme, "1.0@" present, numbers without leading zeros.
// proxyKey builds on this, so "007" and "7" as group id lead to the same proxy.
std::string FormatGroupUrl(const tGroupUrl& url) {
  std::string s = "corbaloc:miop:1.0@1.0-" + url.domainId + "-" + std::to_string(url.groupId);
  // Version 0 is left out, so a URL ending its group in "-0" comes back without a version.
  if (url.groupVersion != 0) s += "-" + std::to_string(url.groupVersion);
  s += "/" + url.address + ":" + std::to_string(url.port);
  return s;
}

}  // namespace Miop
