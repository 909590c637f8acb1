/*
 * Brings each hosts test up and down around the network that the test body builds itself. SetUp
 * only decides whether the test can run; TearDown prints log tails after a failure and then
 * destroys the network. The helpers in between pass mNet on to the TalixTest functions, so they
 * need a network to exist.
 */
#include "HostsTest.h"

#include <chrono>
#include <iostream>

#include "support/WaitUntil.h"

namespace {

// Enough of a log to show what went wrong last.
const std::size_t kLogTail = 6000;

}  // namespace

void CHostsTest::SetUp() {
  if (!CTestNetwork::Available()) GTEST_SKIP() << "needs root and iproute2";
}

void CHostsTest::TearDown() {
  // A skipped test still gets here, with no network built.
  if (mNet && HasFailure())
    for (const std::string& name : FailureLogs()) {
      const std::string text = mNet->ReadLog(name);
      if (!text.empty())
        std::cerr << "---- " << name << " ----\n"
                  << text.substr(text.size() > kLogTail ? text.size() - kLogTail : 0) << "\n";
    }
  // Comes last because destroying the network deletes the directory that ReadLog reads from.
  mNet.reset();
}

std::vector<std::string> CHostsTest::FailureLogs() const {
  std::vector<std::string> logs;
  // Two hosts give service0, app0, service1, app1; without a network the list stays empty.
  for (int i = 0; mNet && i < mNet->HostCount(); ++i)
    for (const char* kind : {"service", "app"}) logs.push_back(kind + std::to_string(i));
  return logs;
}

bool CHostsTest::WaitUntil(const std::function<bool()>& check, int timeoutMs) const {
  return TalixTest::WaitUntil(check, std::chrono::milliseconds(timeoutMs),
                              std::chrono::milliseconds(mPollMs));
}

::testing::AssertionResult CHostsTest::StartReadyService(int host, pid_t* pid,
                                                         const std::string& log,
                                                         const std::vector<std::string>& prefix) {
  const pid_t started = TalixTest::StartService(*mNet, host, log, prefix);
  // Set before the checks, so the caller has the pid even when the service never becomes ready.
  if (pid) *pid = started;
  if (started <= 0)
    return ::testing::AssertionFailure() << "service of host " << host << " did not start";
  if (!TalixTest::ServiceReady(*mNet, host))
    return ::testing::AssertionFailure() << "service of host " << host << " not ready";
  return ::testing::AssertionSuccess();
}

pid_t CHostsTest::Export(int host, const std::vector<std::string>& types, const std::string& log) {
  std::vector<std::string> args{"export"};
  args.insert(args.end(), types.begin(), types.end());
  return TalixTest::StartHostsApp(*mNet, host, args, log);
}
