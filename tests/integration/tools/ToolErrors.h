// How every tool reports an error: one line on stderr that starts with the
// tool's name, nothing on stdout, exit status 2 for a usage error and 1 for a
// failed operation.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/CChildProcess.h"

namespace ToolTest {

// True when stderr holds exactly one line and it starts with "<tool>: ".
inline bool IsOneErrorLine(const TalixTest::tRunResult& result, const std::string& tool) {
  return result.err.rfind(tool + ": ", 0) == 0 && result.err.find('\n') == result.err.size() - 1;
}

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Checks that result is the tool's error exit with this status.
inline void ExpectErrorExit(const TalixTest::tRunResult& result, const std::string& tool,
                            int status) {
  EXPECT_EQ(result.status, status);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(IsOneErrorLine(result, tool)) << result.err;
}

// Runs program with each argument list; each must end in the tool's error exit.
inline void ExpectUsageErrors(const std::string& program, const std::string& tool,
                              const std::vector<std::vector<std::string>>& cases) {
  for (const auto& args : cases) {
    std::string shown;
    for (const auto& arg : args) shown += "[" + arg + "]";
    SCOPED_TRACE(shown);
    ExpectErrorExit(TalixTest::RunProgram(program, args), tool, kExitUsage);
  }
}

}  // namespace ToolTest
