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
  static constexpr const char* kId = "00-1b-63-aa-bb-cc";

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
  // kId added with instance 5 and claimed into holder.
  static void addClaimed(tLinkInfo& holder) {
    add(kId, 5);
    ASSERT_EQ(GetEntryAndMarkAsInUse(kId, holder), kClaimed);
  }
  // The instance stored for kId, read by a claim and its release; -1 when the
  // entry cannot be claimed.
  static std::int64_t storedInstance() {
    tLinkInfo reader;
    if (GetEntryAndMarkAsInUse(kId, reader) != kClaimed) return -1;
    ReleaseEntry(kId, reader);
    return reader.mInstance;
  }
  // The table's only entry (fails the test when there is not exactly one).
  static tLinkInfo onlyEntry() {
    const auto entries = SnapshotLinkedHosts();
    EXPECT_EQ(entries.size(), 1u);
    return entries.empty() ? tLinkInfo() : entries[0];
  }
};

TEST_F(LinkedHostTable, ClaimMissingEntryLeavesTableAndRecordUnchanged) {
  tLinkInfo info;
  info.mInstance = 77;
  EXPECT_EQ(GetEntryAndMarkAsInUse(kId, info), kNoEntry);
  EXPECT_EQ(info.mInstance, 77);
  EXPECT_TRUE(SnapshotLinkedHosts().empty());
}

TEST_F(LinkedHostTable, SecondClaimRefusedUntilRelease) {
  tLinkInfo holder;
  ASSERT_NO_FATAL_FAILURE(addClaimed(holder));
  EXPECT_TRUE(holder.mInUse);
  EXPECT_EQ(holder.mInstance, 5);

  tLinkInfo other;
  other.mInstance = -1;
  EXPECT_EQ(GetEntryAndMarkAsInUse(kId, other), kAlreadyClaimed);
  EXPECT_EQ(other.mInstance, -1);

  holder.mInstance = 6;
  EXPECT_EQ(ReleaseEntry(kId, holder), 0);
  EXPECT_FALSE(holder.mInUse);
  EXPECT_EQ(storedInstance(), 6);  // the holder's values were stored
}

TEST_F(LinkedHostTable, ReleaseAfterRemovalRecreatesEntryToBeCopiedAgain) {
  tLinkInfo holder;
  ASSERT_NO_FATAL_FAILURE(addClaimed(holder));
  holder.mUpdateStatii[0] = true;
  holder.mLastPingTime = 1234;
  clear();  // removed meanwhile (the rebuild withdrew its copies)

  ReleaseEntry(kId, holder);
  const tLinkInfo entry = onlyEntry();
  EXPECT_EQ(entry.mHostID, kId);
  EXPECT_FALSE(entry.mInUse);
  EXPECT_EQ(entry.mLastPingTime, 1234);
  EXPECT_EQ(entry.mInstance, 5);
  EXPECT_FALSE(entry.mUpdated);  // its copies are gone: copy all six again
  EXPECT_FALSE(entry.mUpdateStatii[0]);
}

// A holder whose entry was removed and made again, claimed by another worker,
// neither frees nor overwrites that worker's claim.
TEST_F(LinkedHostTable, StaleHolderLeavesTheNewClaimAlone) {
  tLinkInfo stale;
  ASSERT_NO_FATAL_FAILURE(addClaimed(stale));
  clear();
  tLinkInfo fresh;
  fresh.mHostID = kId;
  fresh.mInstance = 9;
  {
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(sLock);
    InsertClaimedLinkedHost(fresh);
  }
  stale.mInstance = 6;
  ReleaseEntry(kId, stale);
  tLinkInfo other;
  EXPECT_EQ(GetEntryAndMarkAsInUse(kId, other), kAlreadyClaimed);
  fresh.mInstance = 10;
  ReleaseEntry(kId, fresh);
  EXPECT_EQ(storedInstance(), 10);
}

// Copies withdrawn (or the trader replaced) while a worker holds the entry:
// the holder's "replicated" marks do not survive its release.
TEST_F(LinkedHostTable, EntryMarkedWhileClaimedIsReleasedAsNotReplicated) {
  tLinkInfo holder;
  ASSERT_NO_FATAL_FAILURE(addClaimed(holder));
  {
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(sLock);
    MarkNotReplicated(sLinkedHostMap[kId]);
  }
  holder.mUpdateStatii[2] = true;
  holder.mLastPingTime = 77;
  ReleaseEntry(kId, holder);
  const tLinkInfo entry = onlyEntry();
  EXPECT_FALSE(entry.mUpdated);
  EXPECT_FALSE(entry.mUpdateStatii[2]);
  EXPECT_FALSE(entry.mInUse);
  EXPECT_EQ(entry.mLastPingTime, 77);

  // A later claim and release keeps what its holder did.
  ASSERT_EQ(GetEntryAndMarkAsInUse(kId, holder), kClaimed);
  holder.mUpdated = true;
  ReleaseEntry(kId, holder);
  EXPECT_TRUE(onlyEntry().mUpdated);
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
