/*
 * Compares the porting helpers with what the system itself reports and with memory pages, files
 * and semaphores that the tests set up. The later tests cover a named barrier: an owner object
 * holds the name and raises or lowers the barrier, while waiters know only the name, poll it and
 * return a number that tells how the wait went.
 */
#include "platform/CBarrier.h"
#include "platform/KoPorting.h"

#include <pwd.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "PlatformTestSupport.h"

namespace {

using platform_test::TempDir;

TEST(KoPortingTest, ProcessUserAndSystemFacts) {
  std::string name;
  KoPorting::GetProcessName(name);
  // This is the name of the test executable, so renaming the build target breaks the check.
  EXPECT_EQ("platform_unit_tests", name);
  EXPECT_EQ(tString(name), KoPorting::GetProcessNameFromPID(::getpid()));
  // The number is wider than a 32-bit process ID, so no process can match and the result is empty.
  EXPECT_EQ(tString(), KoPorting::GetProcessNameFromPID(0xFFFFFFFFFFull));
  EXPECT_EQ(::getpid(), KoPorting::GetProcessID());
  EXPECT_EQ(std::to_string(::getpid()), KoPorting::GetProcessIDStringNarrow());

  unsigned long other = 0;
  // Joined at once, so that other is set before it is compared below.
  std::thread([&other] { other = KoPorting::GetCurrentThreadId(); }).join();
  EXPECT_EQ(static_cast<unsigned long>(::syscall(SYS_gettid)), KoPorting::GetCurrentThreadId());
  EXPECT_NE(other, KoPorting::GetCurrentThreadId());

  std::wstring user;
  KoPorting::GetCurrentUserName(user);
  EXPECT_EQ(tString(::getpwuid(::geteuid())->pw_name), tString(user));

  struct utsname names;
  ASSERT_EQ(0, ::uname(&names));
  int major = -1, minor = -1;
  KoPorting::GetOSMajorMinorVersion(major, minor);
  std::wstring os, version;
  KoPorting::GetOSInfo(os, version);
  EXPECT_EQ(L"Linux", os);
  // Position 0 means "starts with". For a kernel release 6.8.0-generic, major 6 and minor 8
  // require a version beginning with 6.8, and the release must in turn begin with that version.
  EXPECT_EQ(0u, version.find(std::to_wstring(major) + L"." + std::to_wstring(minor)))
      << tString(version).operator std::string();
  EXPECT_EQ(std::string(names.release).find(tString(version).operator std::string()), 0u);

  const std::string now = KoPorting::GetCurTimeString();
  // The layout is that of ctime without its line break: in "Thu Jan  1 00:00:00 1970" position 3
  // is a space and position 13 the first colon.
  EXPECT_EQ(24u, now.size()) << now;
  EXPECT_EQ(' ', now[3]);
  EXPECT_EQ(':', now[13]);

  EXPECT_EQ("Mac OS X", std::string(KoPorting::kOSString_MacOSX));
  EXPECT_EQ("Windows Server 2003 family", std::string(KoPorting::kOSString_WindowsServer2003));
}

TEST(KoPortingTest, ShimApplicationsMatchExactly) {
  const struct {
    const wchar_t* name;
    bool shim;
  } cases[] = {
      {L"TalixRelayd", true},
      {L"ExVantor", true},
      {L"ExQuillond", true},
      {L"talixrelayd", false},
      {L"TalixRelayd.app", false},
      {L"TalixRelay ", false},
      {L"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.shim, KoPorting::IsTalixShimApp(c.name)) << c.name;
}

// Only a lower bound is checked, since a thread may wake late. 1500 ms has whole seconds and a
// remainder, so losing either part would end the wait too early; a negative time returns 0 like
// the others.
TEST(KoPortingTest, SleepWaitsAtLeastTheDuration) {
  const struct {
    int ms;
    std::chrono::milliseconds atLeast;
  } cases[] = {{1500, std::chrono::milliseconds(1500)},
               {0, std::chrono::milliseconds(0)},
               {-20, std::chrono::milliseconds(0)}};
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, KoPorting::Sleep(c.ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, c.atLeast) << c.ms;
  }
}

TEST(KoPortingTest, OutputMemUsageIndentsAndTotals) {
  testing::internal::CaptureStdout();
  // Depth 0 starts a new total and a deeper level adds to it: 10, then 10 + 5 = 15, then 7 alone.
  KoPorting::OutputMemUsage("heap", 10, 0);
  KoPorting::OutputMemUsage("cache", 5, 1);
  KoPorting::OutputMemUsage("again", 7, 0);
  KoPorting::Trace(L"r\u00e9seau\n");
  std::fflush(stdout);
  EXPECT_EQ(
      "heap: 10, total:10\n"
      "  cache: 5, total:15\n"
      "again: 7, total:7\n"
      "r\xC3\xA9seau\n",
      testing::internal::GetCapturedStdout());
}

TEST(KoPortingTest, InvalidReadPtrNeverFaults) {
  const char readable[300] = "abc";
  // The page is mapped but allows no access, so an ordinary read of it would fault.
  void* unmapped = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(MAP_FAILED, unmapped);
  EXPECT_FALSE(KoPorting::InvalidReadPtr(readable, 256));
  // The array has 300 bytes, so 257 is refused for its length and not for the memory behind it.
  EXPECT_TRUE(KoPorting::InvalidReadPtr(readable, 257));
  EXPECT_TRUE(KoPorting::InvalidReadPtr(nullptr, 8));
  EXPECT_TRUE(KoPorting::InvalidReadPtr(unmapped, 1));
  // A range that runs off the end of readable memory into the guard page.
  char* page = static_cast<char*>(
      ::mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  // Makes the second of the two pages unreadable. From 16 bytes before it, a length of 16 just
  // fits, while 17 reaches one byte into it.
  ASSERT_EQ(0, ::mprotect(page + 4096, 4096, PROT_NONE));
  EXPECT_FALSE(KoPorting::InvalidReadPtr(page + 4096 - 16, 16));
  EXPECT_TRUE(KoPorting::InvalidReadPtr(page + 4096 - 16, 17));
  ::munmap(page, 8192);
  ::munmap(unmapped, 4096);
}

TEST(KoPortingTest, SystemWideNameIsExclusive) {
  TempDir dir;
  const std::string file = (dir.path() / "key").string();
  std::ofstream(file) << "x";
  ASSERT_EQ(0, KoPorting::CreateSystemWideName(file.c_str()));
  // The value with only the top bit set reports failure, here because the name is taken and below
  // because the file does not exist.
  EXPECT_EQ(static_cast<int>(0x80000000u), KoPorting::CreateSystemWideName(file.c_str()));
  EXPECT_EQ(static_cast<int>(0x80000000u),
            KoPorting::CreateSystemWideName((dir.path() / "missing").c_str()));
  // System V semaphores outlive the process, so the test has to remove its own. It finds the set
  // through the same file and project number 0.
  const int id = ::semget(::ftok(file.c_str(), 0), 0, 0);
  ASSERT_GE(id, 0);
  EXPECT_EQ(0, ::semctl(id, 0, IPC_RMID));
}

TEST(KoPortingTest, WideAndNarrowTextConvertThroughUtf16) {
  std::wstring wide;
  KoPorting::NarrowTextToWideString("caf\xC3\xA9 \xF0\x9F\x8E\x9B", wide);
  // On Linux one wchar_t holds the whole of U+1F39B, while UTF-16 needs two units, so this
  // character shows whether the pair is joined again.
  EXPECT_EQ(L"caf\u00e9 \U0001F39B", wide);
  std::string narrow;
  KoPorting::WideTextToNarrowString(wide.c_str(), narrow);
  EXPECT_EQ("caf\xC3\xA9 \xF0\x9F\x8E\x9B", narrow);
  std::string value = "untouched";
  KoPorting::GetIniFileEntry("PX512.ini", "Multicast", "Prefix", value);
  EXPECT_EQ("untouched", value);
}

// The process ID keeps test processes that run at the same time from competing for one name.
std::string uniqueName(const char* what) {
  return std::string("com.ostrel.test.") + what + "." + std::to_string(::getpid());
}

TEST(CBarrierTest, OneOwnerPerNameUntilItIsDestroyed) {
  const std::string name = uniqueName("owner");
  std::unique_ptr<KoPorting::CBarrier> first(KoPorting::CBarrier::Create(name, true));
  ASSERT_NE(nullptr, first);
  EXPECT_FALSE(first->AlreadyExists());
  // Create gives null for a name that is taken, whereas the constructor used below still gives an
  // object, which reports AlreadyExists.
  EXPECT_EQ(nullptr, KoPorting::CBarrier::Create(name, false));

  // A second object of the name owns nothing and changes nothing.
  KoPorting::CBarrier second(name, false);
  EXPECT_TRUE(second.AlreadyExists());
  EXPECT_FALSE(second.Lower());
  EXPECT_TRUE(second.IsRaised());
  EXPECT_EQ(2, KoPorting::CBarrierWaiter(name, 1, 2).Wait());

  first.reset();
  std::unique_ptr<KoPorting::CBarrier> third(KoPorting::CBarrier::Create(name, false));
  ASSERT_NE(nullptr, third);
  EXPECT_TRUE(third->IsLowered());
}

TEST(CBarrierTest, WaitersSeeLoweringAndRaising) {
  const std::string name = uniqueName("waiters");
  std::unique_ptr<KoPorting::CBarrier> barrier(KoPorting::CBarrier::Create(name, true));
  ASSERT_NE(nullptr, barrier);
  EXPECT_TRUE(barrier->IsRaised());
  KoPorting::CBarrierWaiter waiter(name, 10, 3);
  EXPECT_EQ(name, waiter.CopyBarrierName());
  // While the barrier is raised, the waiter gives up at its limit and returns it, here 3. Once
  // lowered, the first look succeeds and the result is 1.
  EXPECT_EQ(3, waiter.Wait());

  EXPECT_TRUE(barrier->Lower());
  EXPECT_TRUE(barrier->Lower());  // twice: still one registration
  EXPECT_TRUE(barrier->IsLowered());
  KoPorting::CBarrierWaiter copy = waiter;
  EXPECT_EQ(1, copy.Wait());

  EXPECT_TRUE(barrier->Raise());
  EXPECT_EQ(3, waiter.Wait());

  // Without a limit the waiter polls until the barrier goes down.
  std::atomic<bool> lowered(false);
  std::thread lowerLater([&barrier, &lowered] {
    KoPorting::Sleep(100);
    lowered = true;
    barrier->Lower();
  });
  // The number of tries depends on timing, so only the minimum is fixed.
  EXPECT_GE(KoPorting::CBarrierWaiter(name, 10, -1).Wait(), 1);
  // The flag is set before Lower is called, so a wait that saw the barrier go down must find it
  // true. Checking before the join shows that Wait did not return early.
  EXPECT_TRUE(lowered);
  lowerLater.join();

  // Destroying lowers nothing: the barrier is raised for waiters.
  barrier.reset();
  EXPECT_EQ(2, KoPorting::CBarrierWaiter(name, 1, 2).Wait());
}

TEST(CBarrierTest, TooLongNamesOwnNothing) {
  const std::string tooLong(200, 'n');
  EXPECT_EQ(nullptr, KoPorting::CBarrier::Create(tooLong, false));
  // No owner can exist to lower this barrier, so the limit of 1 is what makes sure that the wait
  // ends.
  EXPECT_EQ(1, KoPorting::CBarrierWaiter(tooLong, 1, 1).Wait());
}

}  // namespace
