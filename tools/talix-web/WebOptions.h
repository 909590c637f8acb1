// Command line of talix-web. ParseWebArguments only reads the words it is
// given; the interface to join the groups on is filled in by the program from
// the preferences when --interface is absent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ToolOptions.h"

namespace TalixWeb {

constexpr std::uint16_t kDefaultWebPort = 8642;

struct tWebConfig {
  std::string listenAddress = "127.0.0.1";  // dotted IPv4; loopback unless told otherwise
  std::uint16_t port = kDefaultWebPort;     // 0 = one the system chooses (printed)
  std::string interfaceAddress;             // --interface; empty = the stored multicast choice
};

using tWebParseResult = TalixTools::tParseResult<tWebConfig>;

// Reads the arguments after the program name. Never throws for bad input.
tWebParseResult ParseWebArguments(const std::vector<std::string>& args);

// The text of --help.
std::string WebUsageText();

}  // namespace TalixWeb
