// Preferences and barriers seen across processes.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "PlatformTestSupport.h"
#include "platform/CBarrier.h"
#include "platform/CKoRegistry.h"
#include "platform/CLocalName.h"
#include "support/CChildProcess.h"
#include "support/CForkedChild.h"

namespace {

namespace fs = std::filesystem;
using platform_test::PreferencesFixture;
using platform_test::TempDir;

// A running helper process with a pipe to its stdin and one from its stdout.
// The destructor closes its stdin, kills it if it still runs, and reaps it.
class Helper {
 public:
  explicit Helper(const std::vector<std::string>& args,
                  const std::string& program = PLATFORM_HELPER)
      : mChild(program, args, options()) {}

  std::string readLine() { return mChild.ReadLine().value_or("<eof>"); }
  std::string ask(const std::string& line) {
    if (!mChild.WriteLine(line)) return "<closed>";
    return readLine();
  }
  // True when output arrives (or the helper ends) within timeoutMs.
  bool hasOutputWithin(int timeoutMs) {
    return mChild.HasOutputWithin(std::chrono::milliseconds(timeoutMs));
  }
  void closeInput() { mChild.CloseStdin(); }
  // The exit status, or -1 when it did not exit normally.
  int wait() {
    const int status = mChild.Finish(0, TalixTest::kNoTimeout);
    return status >= 0 && status < 128 ? status : -1;
  }
  void kill() { mChild.Kill(); }

 private:
  static TalixTest::tChildOptions options() {
    TalixTest::tChildOptions o;
    o.in = TalixTest::tStreamMode::kPipe;
    o.err = TalixTest::tStreamMode::kInherit;
    o.defaultSignals = false;
    return o;
  }

  TalixTest::CChildProcess mChild;
};

std::string barrierName(const char* what) {
  return std::string("com.ostrel.test.") + what + "." + std::to_string(::getpid());
}

class CrossProcessPreferencesTest : public PreferencesFixture {};

// Each barrier test runs twice: with the names in a private runtime folder
// ($XDG_RUNTIME_DIR), and as abstract names where there is no such folder.
class CrossProcessBarrierTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    const char* before = std::getenv("XDG_RUNTIME_DIR");
    mHadRuntimeDir = before != nullptr;
    if (before) mRuntimeDirBefore = before;
    if (GetParam()) {
      mRuntimeDir = std::make_unique<TempDir>();  // mode 0700
      ::setenv("XDG_RUNTIME_DIR", mRuntimeDir->path().c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }
  void TearDown() override {
    if (mHadRuntimeDir) {
      ::setenv("XDG_RUNTIME_DIR", mRuntimeDirBefore.c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }
  bool inFolder() const { return GetParam(); }
  std::string folder() const { return mRuntimeDir ? mRuntimeDir->path().string() : ""; }

 private:
  std::unique_ptr<TempDir> mRuntimeDir;
  bool mHadRuntimeDir = false;
  std::string mRuntimeDirBefore;
};

INSTANTIATE_TEST_SUITE_P(Names, CrossProcessBarrierTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "RuntimeFolder" : "Abstract";
                         });

// Another local user, run in a child as uid kOtherUser, that occupies every
// abstract name this user's processes could use for the given names
// ("<name>.<uid>", as a datagram socket and as a listening stream), and tries to make a socket file
// of the first name in this user's runtime folder. Lives until destroyed.
constexpr uid_t kOtherUser = 4242;

class CSquatter {
 public:
  CSquatter(const std::vector<std::string>& names, const std::string& folder) {
    const uid_t victim = ::geteuid();
    mChild = std::make_unique<TalixTest::CForkedChild>([&](int report) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0)
        return 2;
      for (const std::string& name : names) {
        const std::string full = name + "." + std::to_string(victim);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path + 1, full.data(), full.size());
        const socklen_t length = offsetof(sockaddr_un, sun_path) + 1 + full.size();
        // Abstract names are per socket type: take the name for both.
        for (const int type : {SOCK_STREAM, SOCK_DGRAM}) {
          const int fd = ::socket(AF_UNIX, type, 0);
          if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0) return 3;
          if (type == SOCK_STREAM && ::listen(fd, 8) != 0) return 3;
        }
      }
      char result = 'n';  // no folder to try
      if (!folder.empty()) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = folder + "/" + names.front();
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        result = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 'b' : 'd';
      }
      if (::write(report, &result, 1) != 1) return 4;
      for (;;) ::pause();
    });
    const std::string result = mChild->ReadReport(1);
    mResult = result.empty() ? '?' : result[0];
  }
  CSquatter(const CSquatter&) = delete;
  CSquatter& operator=(const CSquatter&) = delete;
  // 'n' no folder tried, 'd' denied, 'b' bound in the folder, '?' failed.
  char Result() const { return mResult; }

 private:
  std::unique_ptr<TalixTest::CForkedChild> mChild;  // killed and reaped on destruction
  char mResult = '?';
};

TEST_F(CrossProcessPreferencesTest, WhatOneProcessCommitsTheNextReadsInAnother) {
  Helper writer({"write", "Discovery/Instance", "17"});
  ASSERT_EQ(0, writer.wait());
  EXPECT_EQ("17", CKoRegistry().FindStringEntry(std::vector<std::string>{"Discovery"}, "Instance"));

  // A reader that has read before sees every later commit of another process.
  for (const char* value : {"18", "19"}) {
    Helper next({"write", "Discovery/Instance", value});
    ASSERT_EQ(0, next.wait());
    EXPECT_EQ(value, CKoRegistry().FindStringEntry("Discovery/Instance", "", 0));
  }
  // Also when the store was removed and made anew in between.
  fs::remove_all(userStore().parent_path());
  EXPECT_EQ("", CKoRegistry().FindStringEntry("Discovery/Instance", "", 0));
  Helper fresh({"write", "Discovery/Instance", "1"});
  ASSERT_EQ(0, fresh.wait());
  EXPECT_EQ("1", CKoRegistry().FindStringEntry("Discovery/Instance", "", 0));

  ASSERT_EQ(0, CKoRegistry().AddStringEntry("Logging/NetworkEnabled", "r\xC3\xA9seau"));
  Helper reader({"read", "Logging/NetworkEnabled"});
  EXPECT_EQ("r\xC3\xA9seau", reader.readLine());
  EXPECT_EQ(0, reader.wait());
}

// Threads that call body() over and over until stopped; stopped and joined
// at destruction, so that a failed assertion leaves nothing running.
class Loops {
 public:
  Loops() = default;
  ~Loops() { stop(); }
  Loops(const Loops&) = delete;
  Loops& operator=(const Loops&) = delete;
  void add(std::function<void()> body) {
    mThreads.emplace_back([this, body] {
      while (!mStop) body();
    });
  }
  void stop() {
    mStop = true;
    for (auto& thread : mThreads)
      if (thread.joinable()) thread.join();
  }

 private:
  std::atomic<bool> mStop{false};
  std::vector<std::thread> mThreads;
};

// The last value a reader thread read, and a way to wait for one.
class SeenValue {
 public:
  void set(const std::string& value) {
    std::lock_guard<std::mutex> lock(mMutex);
    mValue = value;
    mChanged.notify_all();
  }
  bool waitFor(const std::string& value, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, timeout, [&] { return mValue == value; });
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::string mValue;
};

// The reader keeps its connection open between reads. A write of its own
// process must not take that connection's locks away: without them another
// process's writer takes itself for the last user, removes the shared index
// and the reader goes on reading a stale copy.
TEST_F(CrossProcessPreferencesTest, ALongLivedReaderSeesEveryValueWrittenByAnotherProcess) {
  ASSERT_EQ(0, CKoRegistry().AddStringEntry("Discovery/Instance", "0"));
  SeenValue seen;
  Loops reader;
  reader.add([&seen] {
    seen.set(CKoRegistry().FindStringEntry(std::vector<std::string>{"Discovery"}, "Instance"));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  });
  ASSERT_TRUE(seen.waitFor("0", std::chrono::seconds(5)));
  ASSERT_EQ(0, CKoRegistry().AddStringEntry("TradingService/IOR", "IOR:00"));

  constexpr int kValues = 10;
  int delivered = 0;
  for (int i = 1; i <= kValues; ++i) {
    Helper writer({"write", "Discovery/Instance", std::to_string(i)});
    ASSERT_EQ(0, writer.wait());
    if (seen.waitFor(std::to_string(i), std::chrono::seconds(2))) ++delivered;
  }
  EXPECT_EQ(kValues, delivered);
}

TEST_F(CrossProcessPreferencesTest, ReadersAndWritersOfSeveralProcessesNeverFail) {
  constexpr int kDurationMs = 3000;
  constexpr int kOtherProcesses = 2;
  CKoRegistry registry;
  ASSERT_EQ(0, registry.AddStringEntry("Stress/Count", "0"));
  std::vector<std::unique_ptr<Helper>> others;
  for (int p = 0; p < kOtherProcesses; ++p) {
    others.push_back(std::make_unique<Helper>(std::vector<std::string>{
        "write-for", std::to_string(kDurationMs), "Other" + std::to_string(p)}));
  }

  std::atomic<int> reads{0}, failedReads{0}, backwards{0}, writes{0}, failedWrites{0};
  Loops loops;
  for (int r = 0; r < 3; ++r) {
    loops.add([&, last = 0]() mutable {
      // Written before any reader started, so never absent; and never older
      // than what this thread read before.
      const std::string value = CKoRegistry().FindStringEntry("Stress/Count", "", 0);
      ++reads;
      if (value.empty()) {
        ++failedReads;
      } else {
        if (std::stoi(value) < last) ++backwards;
        last = std::stoi(value);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  }
  loops.add([&] {
    if (CKoRegistry().AddStringEntry("Stress/Count", std::to_string(writes + 1)) == 0) {
      ++writes;
    } else {
      ++failedWrites;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(kDurationMs));
  loops.stop();

  for (auto& other : others) {
    std::istringstream result(other->readLine());
    int otherWrites = -1, otherFailures = -1;
    result >> otherWrites >> otherFailures;
    RecordProperty("writes_in_other_process", otherWrites);
    EXPECT_LT(0, otherWrites);
    EXPECT_EQ(0, otherFailures);
    EXPECT_EQ(0, other->wait());
  }
  RecordProperty("reads", reads.load());
  RecordProperty("writes_in_process", writes.load());
  EXPECT_LT(0, reads.load());
  EXPECT_EQ(0, failedReads.load());
  EXPECT_EQ(0, backwards.load());
  EXPECT_LT(0, writes.load());
  EXPECT_EQ(0, failedWrites.load());
  EXPECT_EQ(std::to_string(writes), registry.FindStringEntry("Stress/Count", "", 0));

  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(userStore().c_str(), &db, SQLITE_OPEN_READONLY, nullptr));
  sqlite3_stmt* check = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr));
  ASSERT_EQ(SQLITE_ROW, sqlite3_step(check));
  EXPECT_STREQ("ok", reinterpret_cast<const char*>(sqlite3_column_text(check, 0)));
  sqlite3_finalize(check);
  sqlite3_close(db);
}

TEST_F(CrossProcessPreferencesTest, AForkedChildReadsAndWritesWithItsOwnConnections) {
  CKoRegistry registry;
  ASSERT_EQ(0, registry.AddStringEntry("Discovery/Instance", "1"));
  ASSERT_EQ("1", registry.FindStringEntry("Discovery/Instance", "", 0));  // connection kept
  TalixTest::CForkedChild child([](int) {
    CKoRegistry inChild;
    const bool ok = inChild.FindStringEntry("Discovery/Instance", "", 0) == "1" &&
                    inChild.AddStringEntry("Discovery/Instance", "2") == 0 &&
                    inChild.FindStringEntry("Discovery/Instance", "", 0) == "2";
    return ok ? 0 : 1;
  });
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ("2", registry.FindStringEntry("Discovery/Instance", "", 0));
}

TEST_F(CrossProcessPreferencesTest, ConcurrentWritersLoseNothing) {
  constexpr int kWriters = 4;
  constexpr int kKeysEach = 40;
  std::vector<std::unique_ptr<Helper>> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(std::make_unique<Helper>(
        std::vector<std::string>{"writer", std::to_string(kKeysEach), "W" + std::to_string(w)}));
  }
  for (auto& writer : writers) EXPECT_EQ(0, writer->wait());  // every write reported committed
  CKoRegistry registry;
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kKeysEach; ++i) {
      EXPECT_EQ(std::to_string(i),
                registry.FindStringEntry("W" + std::to_string(w) + "/" + std::to_string(i), "", 0));
    }
  }
  EXPECT_EQ('W', registry.FindStringEntry("Shared/Last", "", 0).at(0));
}

TEST_P(CrossProcessBarrierTest, LoweringInOneProcessReleasesWaitersInAnother) {
  const std::string name = barrierName("lower");
  Helper owner({"barrier", name, "raised"});
  ASSERT_EQ("owner", owner.readLine());
  // Raised: three attempts, two sleeps of 10 ms.
  EXPECT_EQ(3, KoPorting::CBarrierWaiter(name, 10, 3).Wait());
  ASSERT_EQ("lowered", owner.ask("lower"));
  EXPECT_EQ(1, KoPorting::CBarrierWaiter(name, 10, 3).Wait());
  ASSERT_EQ("raised", owner.ask("raise"));
  EXPECT_EQ(3, KoPorting::CBarrierWaiter(name, 10, 3).Wait());

  // A waiter without a limit in another process keeps polling while the
  // barrier is raised and returns once it is lowered.
  Helper waiter({"wait", name, "10", "-1"});
  EXPECT_FALSE(waiter.hasOutputWithin(300));
  ASSERT_EQ("lowered", owner.ask("lower"));
  EXPECT_LE(1, std::stoi(waiter.readLine()));
  EXPECT_EQ(0, waiter.wait());
}

TEST_P(CrossProcessBarrierTest, ASecondOwnerOfTheNameFails) {
  const std::string name = barrierName("second");
  std::unique_ptr<KoPorting::CBarrier> mine(KoPorting::CBarrier::Create(name, false));
  ASSERT_NE(nullptr, mine);
  Helper other({"barrier", name, "lowered"});
  EXPECT_EQ("taken", other.readLine());
  EXPECT_EQ("no", other.ask("raise"));
  // The other process's failed attempt changed nothing here.
  Helper waiter({"wait", name, "10", "3"});
  EXPECT_EQ("1", waiter.readLine());
}

TEST_P(CrossProcessBarrierTest, RegistrationsEndWithTheirProcess) {
  const std::string name = barrierName("ends");
  Helper owner({"barrier", name, "lowered"});
  ASSERT_EQ("owner", owner.readLine());
  EXPECT_EQ(1, KoPorting::CBarrierWaiter(name, 10, 3).Wait());
  EXPECT_EQ(nullptr, KoPorting::CBarrier::Create(name, true));

  owner.kill();  // no destructor runs
  // In the runtime folder its socket files stay behind; they block nothing.
  if (inFolder()) {
    EXPECT_TRUE(fs::exists(fs::path(folder()) / name));
  }
  EXPECT_EQ(2, KoPorting::CBarrierWaiter(name, 10, 2).Wait());
  std::unique_ptr<KoPorting::CBarrier> next(KoPorting::CBarrier::Create(name, true));
  ASSERT_NE(nullptr, next);
  EXPECT_EQ(2, KoPorting::CBarrierWaiter(name, 10, 2).Wait());
  EXPECT_TRUE(next->Lower());
  EXPECT_EQ(1, KoPorting::CBarrierWaiter(name, 10, 2).Wait());
}

// Every launcher of the user tests the barrier; a holder that has been tested
// more often than a listen queue holds (the kernel's cap is 4096) is still
// found, and still found to be this user's.
TEST_P(CrossProcessBarrierTest, AHolderIsFoundHoweverOftenItWasTested) {
  constexpr int kTests = 5000;
  const std::string name = barrierName("often");
  std::unique_ptr<KoPorting::CBarrier> mine(KoPorting::CBarrier::Create(name, false));
  ASSERT_NE(nullptr, mine);
  int found = 0;
  for (int i = 0; i < kTests; ++i) found += KoPorting::CLocalName::IsRegistered(name) ? 1 : 0;
  EXPECT_EQ(kTests, found);
  KoPorting::CLocalName second(name);
  EXPECT_FALSE(second.Register());
  EXPECT_EQ(-1, second.ForeignHolder());
}

// A forked child that ends normally runs the destructors of its copies of the
// owner's objects; the owner's names stay registered all the same.
TEST_P(CrossProcessBarrierTest, AForkedChildEndingNormallyLeavesTheOwnersNamesAlone) {
  const std::string name = barrierName("fork");
  std::unique_ptr<KoPorting::CBarrier> mine(KoPorting::CBarrier::Create(name, false));
  ASSERT_NE(nullptr, mine);
  ASSERT_EQ(1, KoPorting::CBarrierWaiter(name, 10, 2).Wait());

  TalixTest::CForkedChild child([&mine](int) {
    mine.reset();
    return 0;
  });
  ASSERT_EQ(child.Wait(), 0);

  EXPECT_EQ(1, KoPorting::CBarrierWaiter(name, 10, 2).Wait());
  EXPECT_EQ(nullptr, KoPorting::CBarrier::Create(name, true));
  EXPECT_TRUE(mine->IsLowered());
}

// Another local user can neither make this user's launchers believe the
// barrier is lowered nor, where the runtime folder exists, keep this user's
// names from being taken.
TEST_P(CrossProcessBarrierTest, AnotherUserCanNeitherFakeNorTakeTheNames) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  const std::string name = barrierName("squat");
  CSquatter squatter({name, name + "_unique"}, folder());
  ASSERT_NE('?', squatter.Result()) << "the second user could not be set up";

  EXPECT_EQ(2, KoPorting::CBarrierWaiter(name, 10, 2).Wait()) << "a false \"ready\"";
  if (inFolder()) {
    EXPECT_EQ('d', squatter.Result()) << "the other user could write to the runtime folder";
    std::unique_ptr<KoPorting::CBarrier> mine(KoPorting::CBarrier::Create(name, true));
    ASSERT_NE(nullptr, mine);
    EXPECT_TRUE(mine->Lower());
    EXPECT_EQ(1, KoPorting::CBarrierWaiter(name, 10, 2).Wait());
  } else {
    // Without the folder the name can be occupied, but the occupier is told.
    KoPorting::CLocalName unique(name + "_unique");
    EXPECT_FALSE(unique.Register());
    EXPECT_EQ(static_cast<long>(kOtherUser), unique.ForeignHolder());
  }
}

// A runtime folder that is not this user's private one (open to others, or
// another user's) is not used: another user could put a socket of the
// barrier's name there and give launchers a false "ready".
// A private runtime folder too deep for a socket address (a test runner's
// temporary folder, say) still gives names that work, one holder at a time.
TEST(RuntimeFolderTest, NamesWorkBelowAFolderTooDeepForASocketAddress) {
  TempDir dir;
  const fs::path runtime = dir.path() / std::string(100, 'd');
  ASSERT_TRUE(fs::create_directory(runtime));
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  const char* before = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved = before ? before : "";
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);

  const std::string name = barrierName("deep");
  std::unique_ptr<KoPorting::CBarrier> mine(KoPorting::CBarrier::Create(name, false));
  EXPECT_NE(nullptr, mine);
  EXPECT_EQ(1, KoPorting::CBarrierWaiter(name, 10, 2).Wait());
  Helper other({"barrier", name, "lowered"});
  EXPECT_EQ("taken", other.readLine());

  if (before) {
    ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
}

TEST(RuntimeFolderTest, AFolderAnotherUserCanWriteIsNotUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  const struct {
    const char* what;
    uid_t owner;
    fs::perms mode;
  } cases[] = {
      {"open to all", ::geteuid(), fs::perms::all | fs::perms::sticky_bit},
      {"another user's", kOtherUser, fs::perms::owner_all},
  };
  const char* before = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved = before ? before : "";
  for (const auto& c : cases) {
    TempDir dir;
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec |
                                    fs::perms::others_exec);  // others may pass
    const fs::path runtime = dir.path() / "run";
    fs::create_directory(runtime);
    ASSERT_EQ(0, ::chown(runtime.c_str(), c.owner, c.owner)) << c.what;
    fs::permissions(runtime, c.mode);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);

    const std::string name = barrierName("unsafe-folder");
    CSquatter squatter({name}, runtime.string());
    EXPECT_EQ('b', squatter.Result()) << c.what << ": the other user should reach the folder";
    EXPECT_EQ(2, KoPorting::CBarrierWaiter(name, 10, 2).Wait())
        << c.what << ": a false \"ready\" from the other user's socket";
  }
  if (before) {
    ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
}

TEST(ProcessPathTest, AProgramInsideAnAppFolderStandsForThatFolder) {
  TempDir dir;
  const struct {
    fs::path folder;
    fs::path expected;
  } cases[] = {
      {dir.path() / "Ostrel" / "TalixDiscovery.app", dir.path() / "Ostrel"},
      {dir.path() / "Ostrel" / "Tool.app" / "Contents" / "MacOS", dir.path() / "Ostrel"},
      {dir.path() / "my.apps" / "bin", dir.path() / "my.apps" / "bin"},
  };
  for (const auto& c : cases) {
    fs::create_directories(c.folder);
    const fs::path copy = c.folder / "TalixDiscovery";
    fs::copy_file(PLATFORM_HELPER, copy);
    Helper helper({"process-path"}, copy.string());
    EXPECT_EQ(c.expected.string() + "/", helper.readLine());
    EXPECT_EQ(0, helper.wait());
  }
}

}  // namespace
