/*
 * Defines the options, the help text and the check of the plain words for talix-publish. One
 * option table serves both the parser and the help, so an option added there reaches both. The
 * shared parser receives that table and checkPublishWords, which fills in the service type and
 * properties and returns an error text, empty on success.
 */
#include "PublishOptions.h"

#include "ToolCommon.h"

namespace TalixPublish {
namespace {

// Properties that every offer of an application carries and the tool fills in.
const char* const kToolProperties[] = {"Host", "Host_ID", "Offer_ID"};

// The table is built on the first call and then reused. Its help strings spell out 86400 and 2500
// as text, so they must be changed along with the constants in the header.
const TalixTools::tOptionTable<tPublishConfig>& publishOptions() {
  static const TalixTools::tOptionTable<tPublishConfig> table = {
      {{"--ttl", nullptr, "SECONDS", "withdraw the offer and end after SECONDS (1 to 86400)"},
       TalixTools::StoreNumber(&tPublishConfig::ttlSeconds, 1, kMaxTtlSeconds, "seconds")},
      {{"--timeout", nullptr, "MS",
        "bound of each call to the trader in milliseconds (default 2500)"},
       TalixTools::StoreNumber(&tPublishConfig::timeoutMs, kMinCallTimeoutMs, kMaxCallTimeoutMs,
                               "milliseconds")},
  };
  return table;
}

}  // namespace

std::string PublishUsageText() {
  return TalixTools::UsageText(
      "Usage: talix-publish [OPTIONS] TYPE [KEY=VALUE...]\n"
      "Export an offer of service type TYPE into the local trader for an object that\n"
      "talix-publish serves itself, keep it until interrupted, then withdraw it.\n"
      "Host, Host_ID and Offer_ID are filled in as for an application's offer; every\n"
      "KEY=VALUE adds one string property.\n"
      "\n"
      "Options:\n",
      publishOptions(),
      "Exit status: 0 published and withdrawn, 1 no local trader, or the trader refused\n"
      "the offer or the withdrawal, 2 usage error.\n");
}

namespace {

// An empty serviceType means the type is still awaited; after that, each word is a property. `T
// A=1 B=x=y` gives type T and the pairs (A, 1) and (B, x=y), since only the first '=' splits.
std::string checkPublishWords(tPublishConfig& config, const std::vector<std::string>& words) {
  for (const std::string& arg : words) {
    if (config.serviceType.empty()) {
      // Refusing '=' catches a forgotten TYPE, as in `A=1` alone.
      if (arg.empty() || arg.find('=') != std::string::npos)
        return "the first word must be a service type, not '" + arg + "'";
      config.serviceType = arg;
      continue;
    }
    const size_t equals = arg.find('=');
    // `=1` has no key and is refused; `A=` passes with an empty value.
    if (equals == std::string::npos || equals == 0) return "'" + arg + "' is not KEY=VALUE";
    const std::string key = arg.substr(0, equals);
    for (const char* reserved : kToolProperties)
      if (key == reserved) return key + " is filled in by talix-publish";
    for (const auto& property : config.properties)
      if (property.first == key) return "property " + key + " given twice";
    config.properties.emplace_back(key, arg.substr(equals + 1));
  }
  if (config.serviceType.empty()) return "no service type given";
  return std::string();
}

}  // namespace

tPublishParseResult ParsePublishArguments(const std::vector<std::string>& args) {
  return TalixTools::ParseCommandLine(args, publishOptions(), &checkPublishWords);
}

}  // namespace TalixPublish
