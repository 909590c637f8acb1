#include "OffersOptions.h"

#include "ToolCommon.h"

namespace TalixOffers {
namespace {

using TalixTools::IsIPv4;

// Reads a decimal number in [low, high]; false for anything else.
bool parseBounded(const std::string& text, unsigned low, unsigned high, unsigned& out) {
  long long value = 0;
  if (!TalixTools::ParseInteger(text, low, high, value)) return false;
  out = static_cast<unsigned>(value);
  return true;
}

constexpr auto usageError = &TalixTools::UsageError<tOffersConfig>;

}  // namespace

std::string OffersUsageText() {
  return "Usage: talix-offers [OPTIONS] COMMAND\n"
         "Browse the offers of a Talix trader.\n"
         "\n"
         "Commands:\n"
         "  types              list the service types the trader knows\n"
         "  list [TYPE]        show the offers (of TYPE, or of every type) grouped by host;\n"
         "                     the offers of this host are marked local\n"
         "  watch [TYPE]       print '+' when an offer appears and '-' when it goes,\n"
         "                     polling the trader until interrupted\n"
         "  hosts              one line per host with offers in the trader: host name,\n"
         "                     Host_ID, offers per type, [local] for this host\n"
         "\n"
         "Trader (default: the local trader named in the preference TradingService/IOR):\n"
         "  --ior IOR          the trader with this Lookup reference\n"
         "  --host-trader ID   the trader of the host whose Host_ID is ID, taken from that\n"
         "                     host's next ping on the discovery group\n"
         "  --address ADDR     with --host-trader: discovery group address (default: setting)\n"
         "  --port PORT        with --host-trader: discovery group port (default: setting)\n"
         "  --interface IP     with --host-trader: IPv4 address of the interface to listen on\n"
         "                     (default: the stored multicast interface)\n"
         "\n"
         "Selection and output:\n"
         "  --constraint EXPR  only offers that match the trader constraint EXPR\n"
         "  --host HOST        only offers whose Host_ID or Host is HOST\n"
         "  --interval MS      watch: poll period in milliseconds (default 2000)\n"
         "  --timeout MS       bound of each call to the trader in milliseconds (default 2500)\n"
         "  --hosts            watch: print hosts arriving and departing instead of offers\n"
         "  --json             machine-readable output (one JSON object per line in watch)\n"
         "  -h, --help         show this text\n"
         "\n"
         "Exit status: 0 success, 1 the operation failed, 2 usage error or trader unreachable.\n";
}

tOffersParseResult ParseOffersArguments(const std::vector<std::string>& args) {
  tOffersParseResult result;
  tOffersConfig& config = result.config;
  std::vector<std::string> words;
  bool haveIor = false;
  bool haveHostTrader = false;
  bool haveGroupOption = false;

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") {
      result.outcome = tOffersParseResult::eOutcome::kHelp;
      return result;
    }
    if (arg == "--json") {
      config.json = true;
      continue;
    }
    if (arg == "--hosts") {
      config.watchHosts = true;
      continue;
    }
    if (arg.size() > 1 && arg[0] == '-') {
      // Every other option takes a value, as the next word or after '='.
      std::string name;
      std::string value;
      const bool haveValue = TalixTools::SplitOptionWord(arg, name, value);
      static const char* const kValueOptions[] = {"--ior",     "--host-trader", "--constraint",
                                                  "--host",    "--interval",    "--timeout",
                                                  "--address", "--port",        "--interface"};
      bool known = false;
      for (const char* option : kValueOptions) known = known || name == option;
      if (!known) return usageError("unknown option '" + name + "'");
      if (!haveValue) {
        if (i + 1 >= args.size()) return usageError("option '" + name + "' needs a value");
        value = args[++i];
      }
      if (name == "--ior") {
        if (value.empty()) return usageError("--ior needs a reference");
        config.ior = value;
        haveIor = true;
      } else if (name == "--host-trader") {
        if (value.empty()) return usageError("--host-trader needs a Host_ID");
        config.hostTrader = value;
        haveHostTrader = true;
      } else if (name == "--constraint") {
        config.constraint = value;
      } else if (name == "--host") {
        if (value.empty()) return usageError("--host needs a host");
        config.host = value;
      } else if (name == "--interval") {
        if (!parseBounded(value, kMinWatchIntervalMs, kMaxWatchIntervalMs, config.intervalMs))
          return usageError("--interval must be a number of milliseconds from " +
                            std::to_string(kMinWatchIntervalMs) + " to " +
                            std::to_string(kMaxWatchIntervalMs));
      } else if (name == "--timeout") {
        if (!parseBounded(value, kMinCallTimeoutMs, kMaxCallTimeoutMs, config.timeoutMs))
          return usageError("--timeout must be a number of milliseconds from " +
                            std::to_string(kMinCallTimeoutMs) + " to " +
                            std::to_string(kMaxCallTimeoutMs));
      } else if (name == "--address") {
        if (!IsIPv4(value)) return usageError("--address must be an IPv4 address");
        config.discoveryAddress = value;
        haveGroupOption = true;
      } else if (name == "--port") {
        unsigned port = 0;
        if (!parseBounded(value, 1, 65535, port))
          return usageError("--port must be a number from 1 to 65535");
        config.discoveryPort = value;
        haveGroupOption = true;
      } else if (name == "--interface") {
        if (!IsIPv4(value)) return usageError("--interface must be an IPv4 address");
        config.interfaceAddress = value;
        haveGroupOption = true;
      }
      continue;
    }
    words.push_back(arg);
  }

  if (haveIor && haveHostTrader) return usageError("--ior and --host-trader exclude each other");
  if (haveGroupOption && !haveHostTrader)
    return usageError("--address, --port and --interface go with --host-trader");
  config.source = haveIor          ? eTraderSource::kIor
                  : haveHostTrader ? eTraderSource::kHostTrader
                                   : eTraderSource::kLocal;

  if (words.empty()) return usageError("no command given (types, list, watch or hosts)");
  const std::string& command = words[0];
  if (command == "types") {
    config.command = eOffersCommand::kTypes;
    if (words.size() > 1) return usageError("types takes no argument");
    if (!config.constraint.empty() || !config.host.empty())
      return usageError("--constraint and --host go with list and watch");
  } else if (command == "list" || command == "watch") {
    config.command = command == "list" ? eOffersCommand::kList : eOffersCommand::kWatch;
    if (words.size() > 2) return usageError(command + " takes at most one service type");
    if (words.size() == 2) config.serviceType = words[1];
  } else if (command == "hosts") {
    config.command = eOffersCommand::kHosts;
    if (words.size() > 1) return usageError("hosts takes no argument");
  } else {
    return usageError("unknown command '" + command + "'");
  }
  if (config.watchHosts && config.command != eOffersCommand::kWatch)
    return usageError("--hosts goes with watch");
  return result;
}

}  // namespace TalixOffers
