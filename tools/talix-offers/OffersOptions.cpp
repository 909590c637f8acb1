/*
 * Turns the words of the command line into a tOffersConfig and produces the help text. One option
 * table serves both jobs, so an option added there is accepted and documented together. Parsing
 * stores option values through that table, then a check over the remaining words picks the
 * command, derives the trader source and refuses combinations that make no sense. Nothing is
 * contacted on the way; the result only steers what the tool does later.
 */
#include "OffersOptions.h"

#include "ToolCommands.h"
#include "ToolCommon.h"

namespace TalixOffers {
namespace {

// Built on the first call and kept for the life of the process, so callers may hold the reference.
const TalixTools::tOptionTable<tOffersConfig>& offersOptions() {
  using TalixTools::StoreIPv4;
  using TalixTools::StoreNumber;
  using TalixTools::StoreText;
  // A null value name marks a flag, such as --json, that takes no value. The defaults quoted in
  // the help (2000, 2500) are plain text: change them together with the constants in
  // OffersOptions.h.
  static const TalixTools::tOptionTable<tOffersConfig> table = {
      {{"--ior", nullptr, "IOR", "the trader with this Lookup reference"},
       StoreText(&tOffersConfig::ior, "a reference")},
      {{"--host-trader", nullptr, "ID",
        "the trader of the host whose Host_ID is ID, taken from that\n"
        "host's next ping on the discovery group"},
       StoreText(&tOffersConfig::hostTrader, "a Host_ID")},
      {{"--address", nullptr, "ADDR",
        "with --host-trader: discovery group address (default: setting)"},
       StoreIPv4(&tOffersConfig::discoveryAddress)},
      {{"--port", nullptr, "PORT", "with --host-trader: discovery group port (default: setting)"},
       TalixTools::StorePortText(&tOffersConfig::discoveryPort)},
      {{"--interface", nullptr, "IP",
        "with --host-trader: IPv4 address of the interface to listen on\n"
        "(default: the stored multicast interface)"},
       StoreIPv4(&tOffersConfig::interfaceAddress)},
      {{"--constraint", nullptr, "EXPR", "only offers that match the trader constraint EXPR"},
       StoreText(&tOffersConfig::constraint)},
      {{"--host", nullptr, "HOST", "only offers whose Host_ID or Host is HOST"},
       StoreText(&tOffersConfig::host, "a host")},
      {{"--interval", nullptr, "MS", "watch: poll period in milliseconds (default 2000)"},
       StoreNumber(&tOffersConfig::intervalMs, kMinWatchIntervalMs, kMaxWatchIntervalMs,
                   "milliseconds")},
      {{"--timeout", nullptr, "MS",
        "bound of each call to the trader in milliseconds (default 2500)"},
       StoreNumber(&tOffersConfig::timeoutMs, kMinCallTimeoutMs, kMaxCallTimeoutMs,
                   "milliseconds")},
      {{"--hosts", nullptr, nullptr, "watch: print hosts arriving and departing instead of offers"},
       TalixTools::SetFlag(&tOffersConfig::watchHosts)},
      {{"--json", nullptr, nullptr, "machine-readable output (one JSON object per line in watch)"},
       TalixTools::SetFlag(&tOffersConfig::json)},
  };
  return table;
}

}  // namespace

// The command list here is written by hand and must be kept in step with kOffersCommands; only the
// options come from the table.
std::string OffersUsageText() {
  return TalixTools::UsageText(
      "Usage: talix-offers [OPTIONS] COMMAND\n"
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
      "Options (the trader is the local one, named in the preference\n"
      "TradingService/IOR, unless --ior or --host-trader names another):\n",
      offersOptions(),
      "Exit status: 0 success, 1 the operation failed (the trader unreachable included),\n"
      "2 usage error.\n");
}

namespace {

// The two numbers bound the words after the command: list takes 0 or 1, types exactly 0.
constexpr TalixTools::tCommandWord<tOffersCommand> kOffersCommands[] = {
    {"types", tOffersCommand::kTypes, 0, 0, nullptr},
    {"list", tOffersCommand::kList, 0, 1, "at most one service type"},
    {"watch", tOffersCommand::kWatch, 0, 1, "at most one service type"},
    {"hosts", tOffersCommand::kHosts, 0, 0, nullptr},
};

// Returns the first fault found, or an empty text when the words and options fit together.
std::string checkOffersWords(tOffersConfig& config, const std::vector<std::string>& words) {
  // An option counts as given when its text is not empty, so no separate flags are kept.
  const bool haveIor = !config.ior.empty();
  const bool haveHostTrader = !config.hostTrader.empty();
  const bool haveGroupOption = !config.discoveryAddress.empty() || !config.discoveryPort.empty() ||
                               !config.interfaceAddress.empty();

  if (haveIor && haveHostTrader) return "--ior and --host-trader exclude each other";
  if (haveGroupOption && !haveHostTrader)
    return "--address, --port and --interface go with --host-trader";
  // At most one of the two is set by now, so the order of the tests does not matter.
  config.source = haveIor          ? tTraderSource::kIor
                  : haveHostTrader ? tTraderSource::kHostTrader
                                   : tTraderSource::kLocal;

  // Has to precede the checks below: until it runs, config.command still holds its default, kList.
  std::string error = TalixTools::SelectCommand(kOffersCommands, words, config.command);
  if (!error.empty()) return error;
  // For "watch Foo" words is {"watch", "Foo"}; with the command alone serviceType stays empty,
  // meaning every type.
  if (words.size() == 2) config.serviceType = words[1];
  // types asks for service types and fetches no offers, so there would be nothing to filter.
  if (config.command == tOffersCommand::kTypes &&
      (!config.constraint.empty() || !config.host.empty()))
    return "--constraint and --host go with list and watch";
  if (config.watchHosts && config.command != tOffersCommand::kWatch)
    return "--hosts goes with watch";
  return std::string();
}

}  // namespace

tOffersParseResult ParseOffersArguments(const std::vector<std::string>& args) {
  return TalixTools::ParseCommandLine(args, offersOptions(), &checkOffersWords);
}

}  // namespace TalixOffers
