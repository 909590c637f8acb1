// The per-user runtime folder that systemd-logind makes, /run/user/<uid>, as
// the home of the local names when $XDG_RUNTIME_DIR is not set: a service
// started with the variable (by the user's systemd manager) and a client
// started without it (after su, from cron, by a plain ssh command) must find
// each other's names, in both directions.
//
// The test process enters a mount namespace of its own with an empty tmpfs on
// /run/user, and a network namespace of its own (abstract socket names live
// per network namespace, and a service started here reaches no network), so
// nothing of the machine's real runtime folders is seen or changed. Needs
// root; skipped otherwise.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "PlatformTestSupport.h"
#include "platform/XdgFolders.h"
#include "support/CChildProcess.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const kServiceName = "com.ostrel.TalixDiscovery";
// A uid that is not this process's (nobody).
constexpr uid_t kOtherUser = 65534;
// Bound for a second service to see the first and end.
constexpr auto kSecondServiceBound = 20s;

// Set by main: the namespaces were entered and /run/user is private to them.
bool sPrivateRunUser = false;
std::string sWhyNot;

// Enters the namespaces; the process must still be single-threaded.
bool enterPrivateRunUser() {
  if (::geteuid() != 0) {
    sWhyNot = "needs root for a mount namespace";
    return false;
  }
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
    sWhyNot = "unshare failed";
    return false;
  }
  // Mounts made from here on stay in this namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    sWhyNot = "cannot make the mounts private";
    return false;
  }
  // Where /run/user is missing, a fresh /run gets one (this namespace only).
  const bool haveRunUser = fs::is_directory(KoXdg::kRunUserBase);
  const char* const target = haveRunUser ? KoXdg::kRunUserBase : "/run";
  if (::mount("tmpfs", target, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
    sWhyNot = "cannot mount a tmpfs";
    return false;
  }
  if (!haveRunUser && ::mkdir(KoXdg::kRunUserBase, 0755) != 0) {
    sWhyNot = "cannot make /run/user";
    return false;
  }
  return true;
}

// Sets or removes $XDG_RUNTIME_DIR for the children started afterwards; the
// earlier value comes back on destruction.
class CRuntimeVariable {
 public:
  CRuntimeVariable() {
    if (const char* v = std::getenv("XDG_RUNTIME_DIR")) mEarlier = v;
  }
  ~CRuntimeVariable() {
    if (mEarlier) {
      ::setenv("XDG_RUNTIME_DIR", mEarlier->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }
  CRuntimeVariable(const CRuntimeVariable&) = delete;
  CRuntimeVariable& operator=(const CRuntimeVariable&) = delete;
  void Set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv("XDG_RUNTIME_DIR", value->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }

 private:
  std::optional<std::string> mEarlier;
};

TalixTest::tChildOptions helperOptions() {
  TalixTest::tChildOptions o;
  o.in = TalixTest::tStreamMode::kPipe;
  o.err = TalixTest::tStreamMode::kInherit;
  return o;
}

class RunUserFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sPrivateRunUser) GTEST_SKIP() << sWhyNot;
    mFolder = std::string(KoXdg::kRunUserBase) + "/" + std::to_string(::geteuid());
    fs::remove_all(mFolder);
    ASSERT_EQ(::mkdir(mFolder.c_str(), 0700), 0);
    // The services started here keep their preferences to themselves.
    ::setenv("XDG_CONFIG_HOME", mConfig.path().c_str(), 1);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(mFolder, ignored);
  }

  std::string mFolder;
  platform_test::TempDir mConfig;
  CRuntimeVariable mVariable;
};

// A holder of the service's name started one way, then the launcher's wait for
// it and a second service started the other way: the wait sees it at once and
// the second service leaves the name to it.
TEST_F(RunUserFolderTest, ServiceAndClientFindEachOtherWithAndWithoutTheVariable) {
  const struct {
    const char* what;
    bool holderHasVariable;
  } cases[] = {
      {"service with the variable, client without", true},
      {"service without the variable, client with", false},
  };
  for (const auto& c : cases) {
    const std::optional<std::string> set = mFolder;
    const std::optional<std::string> unset;
    mVariable.Set(c.holderHasVariable ? set : unset);
    TalixTest::CChildProcess holder(PLATFORM_HELPER, {"barrier", kServiceName, "lowered"},
                                    helperOptions());
    ASSERT_EQ(holder.ReadLine(10s).value_or("<none>"), "owner") << c.what;
    // Both ways the name is a socket file in the user's runtime folder.
    EXPECT_TRUE(fs::exists(fs::path(mFolder) / kServiceName)) << c.what;

    mVariable.Set(c.holderHasVariable ? unset : set);
    const TalixTest::tRunResult waited =
        TalixTest::RunProgram(PLATFORM_HELPER, {"wait", kServiceName, "10", "2"}, 10s);
    EXPECT_EQ(waited.out, "1\n") << c.what << ": the launcher does not see the service";

    const TalixTest::tRunResult second =
        TalixTest::RunProgram(TALIX_SERVICE_PATH, {}, kSecondServiceBound);
    EXPECT_EQ(second.status, 0) << c.what << ": a second service ran beside the first\n"
                                << second.err;
  }
}

// /run/user/<uid> stands in only when it is private: a folder open to others,
// another user's folder, or a link lets another user place names there, so the
// names stay abstract; a set variable that names no private folder (su without
// a login keeps the other user's) gives way to it.
TEST_F(RunUserFolderTest, TheRunUserFolderIsUsedOnlyWhenPrivate) {
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(KoXdg::PrivateRuntimeFolder(), mFolder);

  platform_test::TempDir others;
  ASSERT_EQ(::chown(others.path().c_str(), kOtherUser, kOtherUser), 0);
  ::setenv("XDG_RUNTIME_DIR", others.path().c_str(), 1);
  EXPECT_EQ(KoXdg::PrivateRuntimeFolder(), mFolder) << "another user's variable";
  ::unsetenv("XDG_RUNTIME_DIR");

  const std::string link = mFolder + ".link";
  const struct {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"open to others", [&] { ::chmod(mFolder.c_str(), 0755); }},
      {"another user's", [&] { ASSERT_EQ(::chown(mFolder.c_str(), kOtherUser, kOtherUser), 0); }},
      {"a link to a private folder",
       [&] {
         fs::rename(mFolder, link);
         fs::create_directory_symlink(link, mFolder);
       }},
      {"missing", [&] { fs::remove_all(mFolder); }},
  };
  for (const auto& c : cases) {
    fs::remove_all(mFolder);  // a link: only the link
    fs::remove_all(link);
    ASSERT_EQ(::mkdir(mFolder.c_str(), 0700), 0);
    c.make();
    EXPECT_EQ(KoXdg::PrivateRuntimeFolder(), "") << c.what;
    TalixTest::CChildProcess holder(PLATFORM_HELPER, {"barrier", kServiceName, "lowered"},
                                    helperOptions());
    ASSERT_EQ(holder.ReadLine(10s).value_or("<none>"), "owner") << c.what;
    EXPECT_FALSE(fs::exists(fs::path(link) / kServiceName)) << c.what;
    if (fs::is_directory(mFolder) && !fs::is_symlink(mFolder)) {
      EXPECT_FALSE(fs::exists(fs::path(mFolder) / kServiceName)) << c.what;
    }
    const TalixTest::tRunResult waited =
        TalixTest::RunProgram(PLATFORM_HELPER, {"wait", kServiceName, "10", "2"}, 10s);
    EXPECT_EQ(waited.out, "1\n") << c.what << ": the abstract name is not found";
  }
  fs::remove(mFolder);
  fs::remove_all(link);
}

// A service started by cron before the user's first login, when the folder
// did not exist yet, is found by the session's clients, which have the folder,
// and a service started in the session leaves the name to it.
TEST_F(RunUserFolderTest, AServiceStartedBeforeTheFolderIsFoundFromIt) {
  ::unsetenv("XDG_RUNTIME_DIR");
  fs::remove_all(mFolder);
  TalixTest::CChildProcess holder(PLATFORM_HELPER, {"barrier", kServiceName, "lowered"},
                                  helperOptions());
  ASSERT_EQ(holder.ReadLine(10s).value_or("<none>"), "owner");
  ASSERT_EQ(::mkdir(mFolder.c_str(), 0700), 0);
  const TalixTest::tRunResult waited =
      TalixTest::RunProgram(PLATFORM_HELPER, {"wait", kServiceName, "10", "2"}, 10s);
  EXPECT_EQ(waited.out, "1\n") << "the launcher does not see the service";
  const TalixTest::tRunResult second =
      TalixTest::RunProgram(TALIX_SERVICE_PATH, {}, kSecondServiceBound);
  EXPECT_EQ(second.status, 0) << "a second service ran beside the first\n" << second.err;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Before any thread exists: a process with threads cannot enter a mount
  // namespace.
  sPrivateRunUser = enterPrivateRunUser();
  return RUN_ALL_TESTS();
}
