// The fixture of the hosts tests: a CTestNetwork (built by the test, since
// each needs its own layout), skipped where no network can be built, the
// tails of its logs shown when a test failed, and the service and hosts app
// on its hosts.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "HostPrograms.h"
#include "TestNetwork.h"

class CHostsTest : public ::testing::Test {
 protected:
  // pollMs: the step of WaitUntil.
  explicit CHostsTest(int pollMs = 1000) : mPollMs(pollMs) {}

  void SetUp() override;
  void TearDown() override;

  // The logs whose tails a failed test shows: by default "service<i>" and
  // "app<i>" of every host.
  virtual std::vector<std::string> FailureLogs() const;

  // Polls until check() holds; false after timeoutMs.
  bool WaitUntil(const std::function<bool()>& check, int timeoutMs) const;

  // Starts the host's service (see TalixTest::StartService) and waits until
  // it is ready; *pid gets its process id when given.
  ::testing::AssertionResult StartReadyService(int host, pid_t* pid = nullptr,
                                               const std::string& log = "",
                                               const std::vector<std::string>& prefix = {});
  // Starts the hosts app on the host exporting one offer per type.
  pid_t Export(int host, const std::vector<std::string>& types, const std::string& log = "");
  // The hosts app's answer (trimmed) to args.
  std::string Output(int host, const std::vector<std::string>& args) {
    return TalixTest::HostsAppOutput(*mNet, host, args);
  }
  // The offers of the host's trader that match constr; false when it did not answer.
  bool Query(int host, std::vector<TalixTest::tHeldOffer>& offers,
             const std::string& constr = "TRUE") {
    return TalixTest::HeldOffers(*mNet, host, offers, constr);
  }
  // The types held per Host_ID in the host's trader (see TalixTest::TypesByHost).
  std::map<std::string, std::multiset<std::string>> TypesByHost(int host) {
    return TalixTest::TypesByHost(*mNet, host);
  }

  std::unique_ptr<CTestNetwork> mNet;

 private:
  int mPollMs;
};
