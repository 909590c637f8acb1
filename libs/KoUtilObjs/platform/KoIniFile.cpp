// Ini-file entries have no backing store on this platform.
#include "platform/KoPorting.h"

namespace KoPorting {

void GetIniFileEntry(const std::string&, const std::string&, const std::string&, std::string&) {}

void SetIniFileEntry(const std::string&, const std::string&, const std::string&,
                     const std::string&) {}

}  // namespace KoPorting
