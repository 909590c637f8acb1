// The portability layer's host identity: thin wrappers over KoNetUtils.
#include "net/KoPortingHost.h"

#include <uuid/uuid.h>

#include <cstdlib>
#include <ctime>

#include "net/KoNetUtils.h"
#include "platform/KoPorting.h"

namespace KoPorting {
namespace {

const wchar_t* const kNotReallyUnique = L"NOT_REALLY_UNIQUE";
// Hexadecimal digits of the host identifier that enter the semi-unique number.
constexpr size_t kIdentifierDigitsUsed = 12;
constexpr size_t kUuidTextBytes = 37;  // 36 characters and the terminating zero

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string GetFirstMACAddressNarrow() {
  return KoNetUtils::GetFirstMACAddressNarrow();
}

int GetFirstMACAddr(std::wstring& mac) {
  mac = KoNetUtils::GetFirstMACAddressWide();
  return 0;
}

std::string GetLocalHostUniqueID() {
  return KoNetUtils::GetFirstMACAddressNarrow();
}

std::string GetLocalHostName() {
  return KoNetUtils::GetLocalHostNameNarrow();
}

void GetLocalHostName(std::wstring& name) {
  name = KoNetUtils::GetLocalHostNameWide();
}

// Mixes host, process and time into a seed, so repeated calls in one process within the same
// second normally give the same number.
int32_t GenerateSemiUniqueNumber() {
  const uint32_t t = static_cast<uint32_t>(std::time(nullptr));
  std::string digits;
  for (char c : GetFirstMACAddressNarrow()) {
    if (c != '-') digits += c;
  }
  // Trims from the front, so the last 12 digits remain and the value below fits in 48 bits.
  if (digits.size() > kIdentifierDigitsUsed) digits.erase(0, digits.size() - kIdentifierDigitsUsed);
  uint64_t m = 0;
  for (char c : digits) {
    const int value = hexValue(c);
    // A character that is not hexadecimal ends the parse and keeps the digits read so far; an
    // empty identifier leaves m at 0.
    if (value < 0) break;
    m = (m << 4) | static_cast<uint64_t>(value);
  }
  const uint32_t p = static_cast<uint32_t>(GetProcessID());
  // The cast keeps the low 32 bits, the last eight digits: 00-1A-2B-3C-4D-5E contributes
  // 0x2B3C4D5E. The unsigned sums here and below wrap harmlessly.
  const uint32_t s = static_cast<uint32_t>(m) + p;
  std::srand(s + t);
  const uint32_t r1 = static_cast<uint32_t>(std::rand());
  const uint32_t r2 = static_cast<uint32_t>(std::rand());
  const uint32_t v = ((r2 << 16) | r1) + s;
  // Zero is mapped to 1 to keep the promise that 0 is never returned.
  return static_cast<int32_t>(v == 0 ? 1 : v);
}

void GetAUniqueIDString(std::wstring& id) {
  // The fallback is set first and replaced only if the conversion yields exactly 36 characters.
  id = kNotReallyUnique;
  uuid_t uuid;
  uuid_generate(uuid);
  char text[kUuidTextBytes] = {0};
  uuid_unparse_lower(uuid, text);
  std::wstring converted;
  NarrowTextToWideString(text, converted);
  if (converted.size() == kUuidTextBytes - 1) id = converted;
}

}  // namespace KoPorting
