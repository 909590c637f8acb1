/*
 * Splits the command line of talix-trader in two. Words starting with -TS or -ORB are set aside
 * with their values, unchecked, for the trader and the ORB. The remaining words go through the
 * option table, which also supplies the help text. The two parts are joined again only when the
 * table's parse says the tool should run.
 */
#include "TraderOptions.h"

namespace TalixTrader {
namespace {

// Names the UsageError instance for this tool's config type, so that callers need not spell out
// the template argument.
constexpr auto usageError = &TalixTools::UsageError<tTraderConfig>;

// -TS options that take no value.
bool isTraderFlag(const std::string& word) {
  // A -TS option without a value has to be listed here, or the parser takes the next word as its
  // value.
  return word == "-TSthreadsafe";
}

bool startsWith(const std::string& word, const char* prefix) {
  // Searching backwards from position 0 can match only at the start, so the rest of the word is
  // not scanned.
  return word.rfind(prefix, 0) == 0;
}

const TalixTools::tOptionTable<tTraderConfig>& traderOptions() {
  static const TalixTools::tOptionTable<tTraderConfig> table = {
      {{"--endpoint", nullptr, "E",
        "where to listen, e.g. giop:tcp:127.0.0.1:0 (default: omniORB's)"},
       TalixTools::StoreText(&tTraderConfig::endpoint, "an endpoint")},
      {{"--ior-file", nullptr, "P", "write the Lookup IOR to P (default: standard output)"},
       TalixTools::StoreText(&tTraderConfig::iorFile, "a path")},
  };
  return table;
}

}  // namespace

std::string TraderUsageText() {
  return TalixTools::UsageText(
      "Usage: talix-trader [--endpoint E] [--ior-file P] [-TS<option> [value]]...\n"
      "                    [-ORB<option> <value>]...\n"
      "Runs a CosTrading trader (standalone: Lookup, Register, Admin, type repository).\n"
      "\n"
      "Options:\n",
      traderOptions(),
      "Passed on:\n"
      "  -TS...        trader options, e.g. -TSmax_return_card 128 -TSmax_search_card 256\n"
      "  -ORB...       omniORB options\n"
      "\n"
      "SIGINT or SIGTERM stop it. Exit status: 0 stopped by a signal, 1 failure,\n"
      "2 usage error (a trader option it does not know included).\n");
}

// For "-TSmax_return_card 128 --endpoint E", the first two words go to traderArgs and the last two
// to the table.
tTraderParseResult ParseTraderArguments(const std::vector<std::string>& args) {
  // The -TS and -ORB words are the trader's and omniORB's: they are taken out
  // first, with their values, and the rest goes through the option table.
  tTraderConfig passedOn;
  std::vector<std::string> own;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    const bool trader = startsWith(word, "-TS");
    if (!trader && !startsWith(word, "-ORB")) {
      own.push_back(word);
      continue;
    }
    std::vector<std::string>& into = trader ? passedOn.traderArgs : passedOn.orbArgs;
    into.push_back(word);
    if (trader && isTraderFlag(word)) continue;
    // Returns before the table sees any word, so a missing value here is reported even if --help
    // was also given.
    if (i + 1 >= args.size()) return usageError("option '" + word + "' needs a value");
    // Steps over the value, so it is not examined as an option even when it starts with a dash.
    into.push_back(args[++i]);
  }
  tTraderParseResult result = TalixTools::ParseCommandLine(own, traderOptions());
  if (result.outcome != TalixTools::tParseOutcome::kRun) return result;
  result.config.traderArgs = std::move(passedOn.traderArgs);
  result.config.orbArgs = std::move(passedOn.orbArgs);
  return result;
}

}  // namespace TalixTrader
