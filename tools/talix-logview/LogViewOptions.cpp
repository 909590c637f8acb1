/*
 * Holds the option table of the log viewer, and both the parser and the help text are driven by
 * that one table. Each entry pairs the words shown in the help with a function that stores the
 * value in the config. A storing function reports success with an empty string and a usage fault
 * with the message to show.
 */
#include "LogViewOptions.h"

#include <strings.h>

#include <climits>

namespace TalixLogView {
namespace {

struct tSeverityName {
  const char* name;
  long severity;
};

// Names accepted by --min-severity, with their values.
constexpr tSeverityName kSeverityNames[] = {
    {"info", 0}, {"trace", 1}, {"debug", 2}, {"warning", 3}, {"error", 4}, {"critical", 6},
};

// ParseSeverity writes minSeverity only when it succeeds, so a rejected value leaves the earlier
// setting in place.
std::string storeSeverity(tLogViewConfig& config, const std::string& name,
                          const std::string& value) {
  if (ParseSeverity(value, config.minSeverity)) return std::string();
  return name + " needs a number or one of info, trace, debug, warning, error, critical";
}

// The option takes no value, so the name and value arguments are ignored.
std::string storeNoColor(tLogViewConfig& config, const std::string&, const std::string&) {
  config.color = tColorMode::kNever;
  return std::string();
}

const TalixTools::tOptionTable<tLogViewConfig>& logViewOptions() {
  using TalixTools::StoreIPv4;
  using TalixTools::StoreText;
  // Built on the first call and kept for the life of the program, which lets callers hold the
  // returned reference. The lower bound of 1 on --count keeps 0 free to mean "no limit".
  static const TalixTools::tOptionTable<tLogViewConfig> table = {
      {{"--group", nullptr, "ADDR",
        "logger group address (default: the Talix/Multicast/Logger\n"
        "setting, else 224.1.239.3)"},
       StoreIPv4(&tLogViewConfig::groupAddress)},
      {{"--port", nullptr, "PORT",
        "logger group port (default: Talix/Multicast/LoggerPort,\nelse 4243)"},
       TalixTools::StorePortText(&tLogViewConfig::groupPort)},
      {{"--interface", nullptr, "ADDR",
        "IPv4 address of the interface to join on (default: the\n"
        "stored multicast interface, else the system's choice)"},
       StoreIPv4(&tLogViewConfig::interfaceAddress)},
      {{"--host", nullptr, "NAME", "only records sent by this host"},
       StoreText(&tLogViewConfig::host, "a host name")},
      {{"--component", nullptr, "NAME",
        "only records of this component (Discovery,\nTradingServiceUtils, ACE Logger, ...)"},
       StoreText(&tLogViewConfig::component, "a component name")},
      {{"--min-severity", nullptr, "SEV",
        "only records at or above SEV: a number or info, trace,\n"
        "debug, warning, error, critical"},
       &storeSeverity},
      {{"--json", nullptr, nullptr, "one JSON object per record"},
       TalixTools::SetFlag(&tLogViewConfig::json)},
      {{"--no-color", nullptr, nullptr, "no colours even on a terminal"}, &storeNoColor},
      {{"--count", nullptr, "N", "exit after N records"},
       TalixTools::StoreNumber(&tLogViewConfig::count, 1, LONG_MAX)},
  };
  return table;
}

}  // namespace

// Names are tried before numbers, so "Warning" gives 3. A number need not have a name: "5" is
// accepted and gives 5. On failure severity is left unchanged.
bool ParseSeverity(const std::string& text, long& severity) {
  for (const tSeverityName& entry : kSeverityNames) {
    if (strcasecmp(text.c_str(), entry.name) == 0) {
      severity = entry.severity;
      return true;
    }
  }
  long long number = 0;
  if (!TalixTools::ParseInteger(text, LONG_MIN, LONG_MAX, number)) return false;
  // The bounds passed to ParseInteger are those of long, so this cast loses nothing.
  severity = static_cast<long>(number);
  return true;
}

tLogViewParseResult ParseLogViewArguments(const std::vector<std::string>& args) {
  return TalixTools::ParseCommandLine(args, logViewOptions());
}

std::string LogViewUsageText() {
  return TalixTools::UsageText(
      "Usage: talix-logview [options]\n"
      "Shows the records of the Talix network log as they arrive on the logger group.\n"
      "\n"
      "Options:\n",
      logViewOptions(),
      "Network logging is sent only while the preference Logging/NetworkEnabled is on:\n"
      "  talix-prefs write Logging/NetworkEnabled 1\n"
      "Exit status: 0 on Ctrl-C or after --count records, 1 when the group cannot be joined\n"
      "or the output is closed, 2 on a usage error.\n");
}

}  // namespace TalixLogView
