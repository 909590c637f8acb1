// What a tool's command-line parser gives back: whether to run, show the help
// or stop on a usage error, with the tool's own config.
#pragma once

#include <string>

namespace TalixTools {

enum class tParseOutcome { kRun, kHelp, kUsageError };

template <class Config>
struct tParseResult {
  using eOutcome = tParseOutcome;
  eOutcome outcome = eOutcome::kRun;
  Config config;
  std::string error;  // with kUsageError: one line, without the program name
};

}  // namespace TalixTools
