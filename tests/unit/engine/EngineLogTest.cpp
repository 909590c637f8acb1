// The engine's detailed records: prefix, switch and length.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/EngineLog.h"

using namespace DiscoveryEngine;

namespace {

class EngineLog : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogObserver([this](long colour, long severity, const std::string& text) {
      seen.push_back(text);
      colours.push_back(colour);
      severities.push_back(severity);
    });
  }
  void TearDown() override {
    // The observer captures this, so it has to be removed before the fixture object is destroyed.
    SetLogObserver(nullptr);
    // The switch is a global and would otherwise stay on for the next test, which may count on it
    // being off.
    gNetworkLoggingEnabled = false;
  }
  // The three vectors grow together, so one index describes one record in all of them.
  std::vector<std::string> seen;
  std::vector<long> colours, severities;
};

TEST_F(EngineLog, RecordsCarryThePrefixOnlyWhileTheSwitchIsOn) {
  logMessage(0x80, 3, "REMOVING ENTRIES for timed-out id %s", "00-1b-63-aa-bb-cc");
  EXPECT_TRUE(seen.empty());

  gNetworkLoggingEnabled = true;
  logMessage(0x80, 3, "REMOVING ENTRIES for timed-out id %s", "00-1b-63-aa-bb-cc");
  // 5000000000 does not fit in 32 bits, so a value narrowed on its way to the formatter would show
  // up in the text.
  logMessage(0x7500, 0, "UPDATING ENTRY, attempt %d  for %s, id:%lld...", 2, "00-1b-63-aa-bb-cc",
             5000000000LL);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "[16] REMOVING ENTRIES for timed-out id 00-1b-63-aa-bb-cc");
  EXPECT_EQ(colours[0], 0x80);
  EXPECT_EQ(severities[0], 3);
  EXPECT_EQ(seen[1], "[16] UPDATING ENTRY, attempt 2  for 00-1b-63-aa-bb-cc, id:5000000000...");
}

TEST_F(EngineLog, FormattedTextIsCutTo127Characters) {
  gNetworkLoggingEnabled = true;
  const std::string longText(300, 'x');
  logMessage(0, 0, "%s", longText.c_str());
  ASSERT_EQ(seen.size(), 1u);
  // The limit includes the prefix: 5 characters of "[16] " leave room for 122 of the 300 x's.
  EXPECT_EQ(seen[0].size(), 127u);
  EXPECT_EQ(seen[0].substr(0, 5), "[16] ");
}

TEST_F(EngineLog, ControlRecordsIgnoreTheSwitch) {
  logControlMessage(0, 0, "Discovery logging DISABLED");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "[16] Discovery logging DISABLED");
}

}  // namespace
