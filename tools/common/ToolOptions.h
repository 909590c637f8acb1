// What a tool's command-line parser gives back: whether to run, show the help
// or stop on a usage error, with the tool's own config.
#pragma once

#include <string>
#include <utility>

namespace TalixTools {

enum class tParseOutcome { kRun, kHelp, kUsageError };

template <class Config>
struct tParseResult {
  using eOutcome = tParseOutcome;
  eOutcome outcome = eOutcome::kRun;
  Config config;
  std::string error;  // with kUsageError: one line, without the program name
};

// The result of a parse that stops on a usage error: message, one line.
template <class Config>
tParseResult<Config> UsageError(std::string message) {
  tParseResult<Config> result;
  result.outcome = tParseOutcome::kUsageError;
  result.error = std::move(message);
  return result;
}

}  // namespace TalixTools
