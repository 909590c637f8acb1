// The linked-host table: identifier forms, claim and release.
#include <gtest/gtest.h>

#include <ace/Guard_T.h>

#include "engine/LinkedHostTable.h"

using namespace DiscoveryEngine;

namespace {

TEST(HostIdentifier, FormsAcceptedAndRejected) {
  struct Case {
    const char* id;
    bool valid;
    bool newStyle;
  } cases[] = {
      {"00-1b-63-aa-bb-cc", true, true},   {"00:1b:63:aa:bb:cc", true, false},
      {"a-b-c-d-e-fghijklm", true, false},  // 18 characters
      {"a-b-c-d-e-fghijkl", true, true},    // 17 characters, five '-' anywhere
      {"a-b-c-dxe-fghijkl", true, false},   // four '-'
      {"a-b-c-d-e-f-hijkl", true, false},   // six '-'
      {"workstation-1", true, false},      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validhostID(c.id), c.valid) << c.id;
    EXPECT_EQ(isNewStyleHostID(c.id), c.newStyle) << c.id;
  }
  EXPECT_FALSE(validhostID(nullptr));
}

TEST(HostIdentifier, ServiceTypesInTheirFixedOrder) {
  const char* expected[] = {"Talix_Node_Browsers", "Talix_PX512_Surfaces", "Talix_Varos",
                            "Talix_Workstations",  "Firmware_Updates",     "KoControl_Apps"};
  for (int i = 0; i < kNumServiceTypes; ++i) EXPECT_STREQ(sServiceTypes[i], expected[i]);
}

class LinkedHostTable : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(sLock);
    sLinkedHostMap.clear();
  }
  static void add(const std::string& id, std::int64_t instance) {
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(sLock);
    tLinkInfo info;
    info.mHostID = id;
    info.mInstance = instance;
    info.mUpdated = true;
    info.mUsesHostID = true;
    sLinkedHostMap[id] = info;
  }
};

TEST_F(LinkedHostTable, ClaimMissingEntryLeavesTableAndRecordUnchanged) {
  tLinkInfo info;
  info.mInstance = 77;
  EXPECT_EQ(GetEntryAndMarkAsInUse("00-1b-63-aa-bb-cc", info), kNoEntry);
  EXPECT_EQ(info.mInstance, 77);
  EXPECT_TRUE(SnapshotLinkedHosts().empty());
}

TEST_F(LinkedHostTable, SecondClaimRefusedUntilRelease) {
  const std::string id = "00-1b-63-aa-bb-cc";
  add(id, 5);
  tLinkInfo holder;
  ASSERT_EQ(GetEntryAndMarkAsInUse(id, holder), kClaimed);
  EXPECT_TRUE(holder.mInUse);
  EXPECT_EQ(holder.mInstance, 5);

  tLinkInfo other;
  other.mInstance = -1;
  EXPECT_EQ(GetEntryAndMarkAsInUse(id, other), kAlreadyClaimed);
  EXPECT_EQ(other.mInstance, -1);

  holder.mInstance = 6;
  EXPECT_EQ(ReleaseEntry(id, holder), 0);
  EXPECT_FALSE(holder.mInUse);
  ASSERT_EQ(GetEntryAndMarkAsInUse(id, other), kClaimed);
  EXPECT_EQ(other.mInstance, 6);  // the holder's values were stored
  ReleaseEntry(id, other);
}

TEST_F(LinkedHostTable, ReleaseAfterRemovalRecreatesEntryToBeCopiedAgain) {
  const std::string id = "00-1b-63-aa-bb-cc";
  add(id, 5);
  tLinkInfo holder;
  ASSERT_EQ(GetEntryAndMarkAsInUse(id, holder), kClaimed);
  holder.mUpdateStatii[0] = true;
  holder.mLastPingTime = 1234;
  clear();  // removed meanwhile (the rebuild withdrew its copies)

  ReleaseEntry(id, holder);
  const auto entries = SnapshotLinkedHosts();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].mHostID, id);
  EXPECT_FALSE(entries[0].mInUse);
  EXPECT_EQ(entries[0].mLastPingTime, 1234);
  EXPECT_EQ(entries[0].mInstance, 5);
  EXPECT_FALSE(entries[0].mUpdated);  // its copies are gone: copy all six again
  EXPECT_FALSE(entries[0].mUpdateStatii[0]);
}

// A holder whose entry was removed and made again, claimed by another worker,
// neither frees nor overwrites that worker's claim.
TEST_F(LinkedHostTable, StaleHolderLeavesTheNewClaimAlone) {
  const std::string id = "00-1b-63-aa-bb-cc";
  add(id, 5);
  tLinkInfo stale;
  ASSERT_EQ(GetEntryAndMarkAsInUse(id, stale), kClaimed);
  clear();
  tLinkInfo fresh;
  fresh.mHostID = id;
  fresh.mInstance = 9;
  {
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(sLock);
    InsertClaimedLinkedHost(fresh);
  }
  stale.mInstance = 6;
  ReleaseEntry(id, stale);
  tLinkInfo other;
  EXPECT_EQ(GetEntryAndMarkAsInUse(id, other), kAlreadyClaimed);
  fresh.mInstance = 10;
  ReleaseEntry(id, fresh);
  ASSERT_EQ(GetEntryAndMarkAsInUse(id, other), kClaimed);
  EXPECT_EQ(other.mInstance, 10);
  ReleaseEntry(id, other);
}

// Copies withdrawn (or the trader replaced) while a worker holds the entry:
// the holder's "replicated" marks do not survive its release.
TEST_F(LinkedHostTable, EntryMarkedWhileClaimedIsReleasedAsNotReplicated) {
  const std::string id = "00-1b-63-aa-bb-cc";
  add(id, 5);
  tLinkInfo holder;
  ASSERT_EQ(GetEntryAndMarkAsInUse(id, holder), kClaimed);
  {
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(sLock);
    MarkNotReplicated(sLinkedHostMap[id]);
  }
  holder.mUpdateStatii[2] = true;
  holder.mLastPingTime = 77;
  ReleaseEntry(id, holder);
  const auto entries = SnapshotLinkedHosts();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_FALSE(entries[0].mUpdated);
  EXPECT_FALSE(entries[0].mUpdateStatii[2]);
  EXPECT_FALSE(entries[0].mInUse);
  EXPECT_EQ(entries[0].mLastPingTime, 77);

  // A later claim and release keeps what its holder did.
  ASSERT_EQ(GetEntryAndMarkAsInUse(id, holder), kClaimed);
  holder.mUpdated = true;
  ReleaseEntry(id, holder);
  EXPECT_TRUE(SnapshotLinkedHosts()[0].mUpdated);
}

TEST_F(LinkedHostTable, EntriesVisitedInByteOrder) {
  add("bb-00-00-00-00-00", 1);
  add("AA-00-00-00-00-00", 1);
  add("aa-00-00-00-00-00", 1);
  const auto entries = SnapshotLinkedHosts();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].mHostID, "AA-00-00-00-00-00");
  EXPECT_EQ(entries[1].mHostID, "aa-00-00-00-00-00");
  EXPECT_EQ(entries[2].mHostID, "bb-00-00-00-00-00");
}

}  // namespace
