// The watch of the preferences store: each write of the store, by this
// process or another, is reported; other files in its folder are not; a
// folder that goes away ends the watch until it is armed again.
#include "platform/CKoRegistryWatch.h"

#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "PlatformTestSupport.h"
#include "platform/CKoRegistry.h"
#include "support/CForkedChild.h"

namespace {

using platform_test::PreferencesFixture;

// Waits up to timeoutMs for the watch to have reports, then takes them.
bool reported(CKoRegistryWatch& watch, int timeoutMs) {
  pollfd fd{watch.Descriptor(), POLLIN, 0};
  if (fd.fd < 0 || ::poll(&fd, 1, timeoutMs) <= 0) return false;
  return watch.TakeChanges();
}

class CKoRegistryWatchTest : public PreferencesFixture {};

TEST_F(CKoRegistryWatchTest, ReportsEachWriteOfTheStoreAndNothingElse) {
  CKoRegistry registry;
  ASSERT_EQ(registry.AddStringEntry("Discovery/Instance", "1"), 0);
  CKoRegistryWatch watch;
  ASSERT_TRUE(watch.IsWatching());
  EXPECT_FALSE(reported(watch, 100)) << "nothing written since it started";

  // Reads are not writes.
  EXPECT_EQ(registry.FindStringEntry("Discovery/Instance", "", 0), "1");
  EXPECT_FALSE(reported(watch, 100));

  ASSERT_EQ(registry.AddStringEntry("Discovery/Instance", "2"), 0);
  EXPECT_TRUE(reported(watch, 5000)) << "a write of this process";
  EXPECT_FALSE(reported(watch, 100)) << "reports are taken once";

  TalixTest::CForkedChild writer(
      [](int) { return CKoRegistry().AddStringEntry("Discovery/Instance", "3") == 0 ? 0 : 1; });
  ASSERT_EQ(writer.Wait(), 0);
  EXPECT_TRUE(reported(watch, 5000)) << "a write of another process";

  // Other files of the folder are none of its business.
  const std::filesystem::path folder = CKoRegistry::UserStoreFolder();
  std::ofstream(folder / "notes.txt") << "hello";
  EXPECT_FALSE(reported(watch, 100));
}

TEST_F(CKoRegistryWatchTest, AFolderThatGoesAwayEndsTheWatchUntilRearmed) {
  // No folder yet: nothing to watch.
  CKoRegistryWatch watch;
  EXPECT_FALSE(watch.IsWatching());
  EXPECT_EQ(watch.Descriptor(), -1);

  CKoRegistry registry;
  ASSERT_EQ(registry.AddStringEntry("Discovery/Instance", "1"), 0);
  ASSERT_TRUE(watch.Rearm());

  const std::filesystem::path folder = CKoRegistry::UserStoreFolder();
  std::filesystem::rename(folder, folder.string() + ".old");
  EXPECT_TRUE(reported(watch, 5000)) << "the end of the watch counts as a change";
  EXPECT_FALSE(watch.IsWatching());
  // Writes under the old name are no longer the store's.
  ASSERT_EQ(registry.AddStringEntry("Discovery/Instance", "2"), 0);
  ASSERT_TRUE(watch.Rearm());
  ASSERT_EQ(registry.AddStringEntry("Discovery/Instance", "3"), 0);
  EXPECT_TRUE(reported(watch, 5000)) << "the new store is watched";
}

}  // namespace
