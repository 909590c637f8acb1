// The exit statuses every tool gives, and how a tool ends a parse that does
// not run it.
#pragma once

#include <iostream>
#include <string>

#include "ToolOptions.h"

namespace TalixTools {

// Exit statuses of every tool. A trader, group or preference store that
// cannot be reached is a failed operation, not a usage error.
constexpr int kExitOk = 0;      // done
constexpr int kExitFailed = 1;  // the operation failed
constexpr int kExitUsage = 2;   // usage error, and only that

// FinishParse's answer when the tool is to run.
constexpr int kRunTool = -1;

// Ends a parse that does not run the tool: --help prints usageText() on
// stdout and gives kExitOk; a usage error prints "<program>: <error> (try
// --help)" on stderr and gives kExitUsage. kRunTool otherwise.
template <class Config>
int FinishParse(const char* program, const tParseResult<Config>& parsed,
                std::string (*usageText)()) {
  switch (parsed.outcome) {
    case tParseOutcome::kHelp:
      std::cout << usageText();
      return kExitOk;
    case tParseOutcome::kUsageError:
      std::cerr << program << ": " << parsed.error << " (try --help)" << std::endl;
      return kExitUsage;
    case tParseOutcome::kRun:
      break;
  }
  return kRunTool;
}

}  // namespace TalixTools
