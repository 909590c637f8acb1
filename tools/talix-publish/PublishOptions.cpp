#include "PublishOptions.h"

#include "ToolCommon.h"

namespace TalixPublish {
namespace {

// Properties that every offer of an application carries and the tool fills in.
const char* const kToolProperties[] = {"Host", "Host_ID", "Offer_ID"};

constexpr auto usageError = &TalixTools::UsageError<tPublishConfig>;

bool parseBounded(const std::string& text, unsigned low, unsigned high, unsigned& out) {
  long long value = 0;
  if (!TalixTools::ParseInteger(text, low, high, value)) return false;
  out = static_cast<unsigned>(value);
  return true;
}

}  // namespace

std::string PublishUsageText() {
  return "Usage: talix-publish [OPTIONS] TYPE [KEY=VALUE...]\n"
         "Export an offer of service type TYPE into the local trader for an object that\n"
         "talix-publish serves itself, keep it until interrupted, then withdraw it.\n"
         "Host, Host_ID and Offer_ID are filled in as for an application's offer; every\n"
         "KEY=VALUE adds one string property.\n"
         "\n"
         "Options:\n"
         "  --ttl SECONDS      withdraw the offer and end after SECONDS (1 to 86400)\n"
         "  --timeout MS       bound of each call to the trader in milliseconds (default 2500)\n"
         "  -h, --help         show this text\n"
         "\n"
         "Exit status: 0 published and withdrawn, 1 the trader refused the offer or the\n"
         "withdrawal, 2 usage error or no local trader.\n";
}

tPublishParseResult ParsePublishArguments(const std::vector<std::string>& args) {
  tPublishParseResult result;
  tPublishConfig& config = result.config;
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!optionsEnded && arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (!optionsEnded && (arg == "-h" || arg == "--help")) {
      result.outcome = tPublishParseResult::eOutcome::kHelp;
      return result;
    }
    if (!optionsEnded && arg.size() > 1 && arg[0] == '-') {
      std::string name;
      std::string value;
      const bool haveValue = TalixTools::SplitOptionWord(arg, name, value);
      if (name != "--ttl" && name != "--timeout")
        return usageError("unknown option '" + name + "'");
      if (!haveValue) {
        if (i + 1 >= args.size()) return usageError("option '" + name + "' needs a value");
        value = args[++i];
      }
      if (name == "--ttl" && !parseBounded(value, 1, kMaxTtlSeconds, config.ttlSeconds))
        return usageError("--ttl must be a number of seconds from 1 to " +
                          std::to_string(kMaxTtlSeconds));
      if (name == "--timeout" &&
          !parseBounded(value, kMinCallTimeoutMs, kMaxCallTimeoutMs, config.timeoutMs))
        return usageError("--timeout must be a number of milliseconds from " +
                          std::to_string(kMinCallTimeoutMs) + " to " +
                          std::to_string(kMaxCallTimeoutMs));
      continue;
    }
    if (config.serviceType.empty()) {
      if (arg.empty() || arg.find('=') != std::string::npos)
        return usageError("the first word must be a service type, not '" + arg + "'");
      config.serviceType = arg;
      continue;
    }
    const size_t equals = arg.find('=');
    if (equals == std::string::npos || equals == 0)
      return usageError("'" + arg + "' is not KEY=VALUE");
    const std::string key = arg.substr(0, equals);
    for (const char* reserved : kToolProperties)
      if (key == reserved) return usageError(key + " is filled in by talix-publish");
    for (const auto& property : config.properties)
      if (property.first == key) return usageError("property " + key + " given twice");
    config.properties.emplace_back(key, arg.substr(equals + 1));
  }
  if (config.serviceType.empty()) return usageError("no service type given");
  return result;
}

}  // namespace TalixPublish
