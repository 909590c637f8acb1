#include "LogViewOptions.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>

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

bool ParseLong(const std::string& text, long& value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long parsed = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || end == nullptr || *end != '\0') return false;
  value = parsed;
  return true;
}

bool ParsePort(const std::string& text) {
  long port = 0;
  return ParseLong(text, port) && port > 0 && port <= 65535;
}

bool ParseDottedQuad(const std::string& text) {
  int parts = 0;
  std::string::size_type start = 0;
  while (true) {
    const std::string::size_type dot = text.find('.', start);
    const std::string part = text.substr(start, dot == std::string::npos ? dot : dot - start);
    long value = 0;
    if (part.empty() || part.size() > 3 ||
        part.find_first_not_of("0123456789") != std::string::npos || !ParseLong(part, value) ||
        value > 255) {
      return false;
    }
    ++parts;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

}  // namespace

bool ParseSeverity(const std::string& text, long& severity) {
  for (const tSeverityName& entry : kSeverityNames) {
    if (strcasecmp(text.c_str(), entry.name) == 0) {
      severity = entry.severity;
      return true;
    }
  }
  return ParseLong(text, severity);
}

tLogViewParseResult ParseLogViewArguments(const std::vector<std::string>& args) {
  tLogViewParseResult result;
  tLogViewConfig& config = result.config;
  auto fail = [&result](const std::string& message) {
    result.outcome = tLogViewParseResult::eOutcome::kUsageError;
    result.error = message;
    return result;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    std::string text;
    if (arg == "--help" || arg == "-h") {
      result.outcome = tLogViewParseResult::eOutcome::kHelp;
      return result;
    } else if (arg == "--json") {
      config.json = true;
    } else if (arg == "--no-color") {
      config.color = eColorMode::kNever;
    } else if (arg == "--group") {
      if (!value(text) || !ParseDottedQuad(text)) return fail("--group needs an IPv4 address");
      config.groupAddress = text;
    } else if (arg == "--port") {
      if (!value(text) || !ParsePort(text)) return fail("--port needs a port from 1 to 65535");
      config.groupPort = text;
    } else if (arg == "--interface") {
      if (!value(text) || !ParseDottedQuad(text)) {
        return fail("--interface needs the IPv4 address of a local interface");
      }
      config.interfaceAddress = text;
    } else if (arg == "--host") {
      if (!value(text) || text.empty()) return fail("--host needs a host name");
      config.host = text;
    } else if (arg == "--component") {
      if (!value(text) || text.empty()) return fail("--component needs a component name");
      config.component = text;
    } else if (arg == "--min-severity") {
      if (!value(text) || !ParseSeverity(text, config.minSeverity)) {
        return fail(
            "--min-severity needs a number or one of info, trace, debug, warning, "
            "error, critical");
      }
    } else if (arg == "--count") {
      long count = 0;
      if (!value(text) || !ParseLong(text, count) || count <= 0) {
        return fail("--count needs a positive number");
      }
      config.count = static_cast<unsigned long>(count);
    } else {
      return fail("unknown argument '" + arg + "'");
    }
  }
  return result;
}

std::string LogViewUsageText() {
  return "Usage: talix-logview [options]\n"
         "Shows the records of the Talix network log as they arrive on the logger group.\n"
         "\n"
         "Options:\n"
         "  --group ADDR         logger group address (default: the Talix/Multicast/Logger\n"
         "                       setting, else 224.1.239.3)\n"
         "  --port PORT          logger group port (default: Talix/Multicast/LoggerPort, else "
         "4243)\n"
         "  --interface ADDR     IPv4 address of the interface to join on (default: the stored\n"
         "                       multicast interface, else the system's choice)\n"
         "  --host NAME          only records sent by this host\n"
         "  --component NAME     only records of this component (Discovery, TradingServiceUtils,\n"
         "                       ACE Logger, ...)\n"
         "  --min-severity SEV   only records at or above SEV: a number or info, trace, debug,\n"
         "                       warning, error, critical\n"
         "  --json               one JSON object per record\n"
         "  --no-color           no colours even on a terminal\n"
         "  --count N            exit after N records\n"
         "  --help               this text\n"
         "\n"
         "Network logging is sent only while the preference Logging/NetworkEnabled is on:\n"
         "  talix-prefs write Logging/NetworkEnabled 1\n"
         "Exit status: 0 on Ctrl-C or after --count records, 1 when the group cannot be joined\n"
         "or the output is closed, 2 on a usage error.\n";
}

}  // namespace TalixLogView
