// Stands in for the discovery service program in the launcher tests.
// Appends "<pid> <argc> <own session 0|1> <working directory>" to the file named by
// TRADING_STANDIN_MARKER, lowers the barrier named by TRADING_STANDIN_BARRIER
// when that is set (else never), then lives for TRADING_STANDIN_LIFETIME_MS
// (default 60000) or until it is killed.
#include "platform/KoPorting.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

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
      std::fprintf(f, "%ld %d %d %s\n", static_cast<long>(::getpid()), argc,
                   ::getsid(0) == ::getpid() ? 1 : 0, cwd);
      std::fclose(f);
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(lifetimeMs));
  return 0;
}
