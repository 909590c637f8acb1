// KoPorting's host identity: thin wrappers over the host identity of
// KoNetUtils, the names the rest of the system calls. In the net room, as
// they stand on it; "platform/KoPorting.h" does not offer them. Nothing here
// throws.
#pragma once

#include <cstdint>
#include <string>

namespace KoPorting {

// KoNetUtils::GetFirstMACAddressNarrow().
std::string GetFirstMACAddressNarrow();
// Sets mac to KoNetUtils::GetFirstMACAddressWide(); always returns 0.
int GetFirstMACAddr(std::wstring& mac);
// The host identifier: KoNetUtils::GetFirstMACAddressNarrow().
std::string GetLocalHostUniqueID();
// KoNetUtils::GetLocalHostNameNarrow().
std::string GetLocalHostName();
// Sets name to KoNetUtils::GetLocalHostNameWide().
void GetLocalHostName(std::wstring& name);
// A number made from the time, the host identifier and the process id; never
// 0. Reseeds the C library's rand().
int32_t GenerateSemiUniqueNumber();
// A fresh UUID in its 36-character text form, or "NOT_REALLY_UNIQUE".
void GetAUniqueIDString(std::wstring& id);

}  // namespace KoPorting
