// The framework's stderr output with journald's priority prefixes: a process
// of its own, since the switch is process-wide.
#include <gtest/gtest.h>

#include <ace/Log_Msg.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "logging/LoggerUtils.h"

namespace {

// What the framework writes to stderr while f runs.
template <class F>
std::string stderrOf(F f) {
  int pipeFds[2];
  EXPECT_EQ(::pipe(pipeFds), 0);
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(pipeFds[1], STDERR_FILENO);
  f();
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(pipeFds[1]);
  std::string out;
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) out.append(buffer, got);
  ::close(pipeFds[0]);
  return out;
}

TEST(JournalPriorities, EveryStderrLineCarriesItsPriority) {
  const std::vector<std::pair<unsigned long, int>> table = {
      {LM_EMERGENCY, 0}, {LM_ALERT, 1}, {LM_CRITICAL, 2}, {LM_ERROR, 3}, {LM_WARNING, 4},
      {LM_NOTICE, 5},    {LM_INFO, 6},  {LM_DEBUG, 7},    {LM_TRACE, 7}};
  for (const auto& entry : table) EXPECT_EQ(KoLogger::JournalPriority(entry.first), entry.second);

  KoLogger::UseJournalPriorities();
  KoLogger::UseJournalPriorities();  // idempotent
  const std::string out = stderrOf([] {
    ACE_ERROR((LM_ERROR, ACE_TEXT("cannot join %C\n"), "the group"));
    ACE_DEBUG((LM_WARNING, ACE_TEXT("first line\nsecond line")));
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("\ndetails\n")));
  });
  EXPECT_EQ(out, "<3>cannot join the group\n<4>first line\n<4>second line\n<7>details\n");

  // Network logging, when it stops, gives the output back to the prefixed form.
  KoLogger::StopLogging();
  EXPECT_EQ(stderrOf([] { ACE_DEBUG((LM_INFO, ACE_TEXT("again\n"))); }), "<6>again\n");
}

}  // namespace
