// The service's single-instance name in the user's runtime folder: one holder
// per user, and a holder killed with SIGKILL (which leaves its socket file
// behind) does not keep the next service from starting.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "SingleInstanceName.h"

namespace {

namespace fs = std::filesystem;

const std::string kName = "TalixDiscovery-test-" + std::to_string(::getpid());

class SingleInstanceNameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/talix-instance-XXXXXX";  // mkdtemp makes it 0700
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    mFolder = pattern;
    ::setenv("XDG_RUNTIME_DIR", mFolder.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("XDG_RUNTIME_DIR");
    std::error_code ignored;
    fs::remove_all(mFolder, ignored);
  }
  std::string mFolder;
};

TEST_F(SingleInstanceNameTest, OnePerUserAndAKilledHolderBlocksNothing) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    CSingleInstanceName name(kName);
    const char held = name.Register() ? 'y' : 'n';
    if (::write(ready[1], &held, 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char held = 0;
  ASSERT_EQ(::read(ready[0], &held, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(held, 'y');

  CSingleInstanceName second(kName);
  EXPECT_FALSE(second.Register());

  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_TRUE(fs::exists(fs::path(mFolder) / ("com.ostrel." + kName)));
  CSingleInstanceName next(kName);
  EXPECT_TRUE(next.Register());
  EXPECT_FALSE(CSingleInstanceName(kName).Register());
}

}  // namespace
