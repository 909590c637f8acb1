// The service's single-instance name in the user's runtime folder: one holder
// per user, and a holder killed with SIGKILL (which leaves its socket file
// behind) does not keep the next service from starting.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "SingleInstanceName.h"
#include "support/CForkedChild.h"
#include "support/PrivateConfig.h"

namespace {

namespace fs = std::filesystem;

const std::string kName = "TalixDiscovery-test-" + std::to_string(::getpid());

class SingleInstanceNameTest : public ::testing::Test {
 protected:
  TalixTest::CPrivateConfig mRuntime{TalixTest::kRuntimeDir};
  const std::string& mFolder = mRuntime.dir();
};

TEST_F(SingleInstanceNameTest, OnePerUserAndAKilledHolderBlocksNothing) {
  TalixTest::CForkedChild holder([](int ready) {
    CSingleInstanceName name(kName);
    const char held = name.Register() ? 'y' : 'n';
    if (::write(ready, &held, 1) != 1) return 1;
    for (;;) ::pause();
  });
  EXPECT_EQ(holder.ReadReport(1), "y");

  CSingleInstanceName second(kName);
  EXPECT_FALSE(second.Register());

  holder.Kill();
  EXPECT_TRUE(fs::exists(fs::path(mFolder) / ("com.ostrel." + kName)));
  CSingleInstanceName next(kName);
  EXPECT_TRUE(next.Register());
  EXPECT_FALSE(CSingleInstanceName(kName).Register());
}

}  // namespace
