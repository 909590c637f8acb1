// Command line of talix-trader: where the trader listens, where its reference
// goes, and the trader's and omniORB's own options, passed on as given.
//
// ParseTraderArguments only reads the words it is given; whether a -TS option
// is one the trader knows is for the trader to say when it starts.
#pragma once

#include <string>
#include <vector>

#include "ToolOptions.h"

namespace TalixTrader {

struct tTraderConfig {
  std::string endpoint;                 // empty: omniORB's default endpoint
  std::string iorFile;                  // empty: standard output
  std::vector<std::string> traderArgs;  // -TS* options with their values
  std::vector<std::string> orbArgs;     // -ORB* options with their values
};

using tTraderParseResult = TalixTools::tParseResult<tTraderConfig>;

// Reads the arguments after the program name. Never throws for bad input.
tTraderParseResult ParseTraderArguments(const std::vector<std::string>& args);

// The text of --help.
std::string TraderUsageText();

}  // namespace TalixTrader
