// Command line of talix-logview: which logger group to join and which records to show, how.
//
// ParseLogViewArguments only reads the words it is given; it touches no preference or network.
// Empty group, port and interface mean "take the stored settings" (resolved by the program).
#pragma once

#include <climits>
#include <string>
#include <vector>

#include "ToolOptions.h"

namespace TalixLogView {

enum class tColorMode {
  kAuto,   // true-colour escapes when standard output is a terminal
  kNever,  // --no-color
};

struct tLogViewConfig {
  std::string groupAddress;      // --group: IPv4 multicast group; empty = the logger setting
  std::string groupPort;         // --port: decimal port; empty = the logger port setting
  std::string interfaceAddress;  // --interface: IPv4 to join on; empty = stored multicast choice
  std::string host;              // --host: only records whose mHost equals this; empty = all
  std::string component;         // --component: only records of this component; empty = all
  long minSeverity = LONG_MIN;   // --min-severity: only records at or above it
  bool json = false;             // --json: one JSON object per line
  tColorMode color = tColorMode::kAuto;
  unsigned long count = 0;  // --count: exit 0 after this many shown records; 0 = no limit
};

using tLogViewParseResult = TalixTools::tParseResult<tLogViewConfig>;

// Reads the arguments after the program name. Never throws for bad input: a usage fault comes
// back as kUsageError.
tLogViewParseResult ParseLogViewArguments(const std::vector<std::string>& args);

// The text of --help.
std::string LogViewUsageText();

// A severity given as a number ("3") or a name ("warning", any case). False when it is neither.
bool ParseSeverity(const std::string& text, long& severity);

}  // namespace TalixLogView
