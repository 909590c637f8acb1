// Stands in for the discovery service program in the launcher tests.
// Appends "<pid> <argc> <own session 0|1> <systemd variables> <working directory>" to the
// file named by
// TRADING_STANDIN_MARKER (the systemd variables it inherited, comma-separated, or "-"),
// lowers the barrier named by TRADING_STANDIN_BARRIER
// when that is set (else never), then lives for TRADING_STANDIN_LIFETIME_MS
// (default 60000) or until it is killed.
#include "platform/CBarrier.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace {
// The variables a systemd manager sets for the process it started.
constexpr const char* kManagerVariables[] = {"NOTIFY_SOCKET", "WATCHDOG_PID", "WATCHDOG_USEC",
                                             "LISTEN_FDS",    "LISTEN_PID",   "LISTEN_FDNAMES"};

std::string inheritedManagerVariables() {
  std::string found;
  for (const char* name : kManagerVariables) {
    if (std::getenv(name) == nullptr) continue;
    if (!found.empty()) found += ",";
    found += name;
  }
  return found.empty() ? "-" : found;
}
}  // namespace

int main(int argc, char**) {
  const char* marker = std::getenv("TRADING_STANDIN_MARKER");
  const char* barrierName = std::getenv("TRADING_STANDIN_BARRIER");
  const char* lifetime = std::getenv("TRADING_STANDIN_LIFETIME_MS");
  const int lifetimeMs = lifetime ? std::atoi(lifetime) : 60000;

  std::unique_ptr<KoPorting::CBarrier> barrier;
  if (barrierName && *barrierName) barrier.reset(KoPorting::CBarrier::Create(barrierName, false));

  if (marker) {
    char cwd[4096] = "";
    if (::getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
    if (FILE* f = std::fopen(marker, "a")) {
      std::fprintf(f, "%ld %d %d %s %s\n", static_cast<long>(::getpid()), argc,
                   ::getsid(0) == ::getpid() ? 1 : 0, inheritedManagerVariables().c_str(), cwd);
      std::fclose(f);
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(lifetimeMs));
  return 0;
}
