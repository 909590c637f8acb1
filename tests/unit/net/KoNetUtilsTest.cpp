/*
 * Checks the multicast settings against a preferences store, and the host identity functions
 * against the machine the test runs on. The settings tests walk one table of entries, getters,
 * setters and defaults, and look into the store directly to confirm what the setters wrote or
 * removed. The choice of the host identifier is tested first on made-up interface lists, then on
 * the list read from sysfs, which passes through the same selection function. Host names and
 * generated identifiers are checked last.
 */
#include "net/KoNetUtils.h"

#include <unistd.h>

#include <fstream>

#include "PlatformTestSupport.h"
#include "net/KoPortingHost.h"
#include "platform/CKoRegistry.h"
#include "platform/tString.h"

namespace {

using platform_test::PreferencesFixture;

// Ties a store entry to its accessors and default, so that one loop can check all the settings
// alike. A setting added to the table is covered by the defaults, storing and reset checks without
// further code.
struct Setting {
  const char* entry;
  std::string (*get)();
  void (*set)(const std::string&);
  const char* defaultValue;
};

const Setting kSettings[] = {
    {"Prefix", KoNetUtils::GetMulticastAddrPrefix, KoNetUtils::SetMulticastAddrPrefix,
     "224.1.239.0"},
    {"PrefixNetMask", KoNetUtils::GetMulticastAddrPrefixNetMask,
     KoNetUtils::SetMulticastAddrPrefixNetMask, "255.255.255.0"},
    {"Talix", KoNetUtils::GetMulticastAddrTalix, KoNetUtils::SetMulticastAddrTalix, "224.1.239.42"},
    {"TalixPort", KoNetUtils::GetMulticastAddrTalixPort, KoNetUtils::SetMulticastAddrTalixPort,
     "4245"},
    {"Logger", KoNetUtils::GetMulticastAddrLogger, KoNetUtils::SetMulticastAddrLogger,
     "224.1.239.3"},
    {"LoggerPort", KoNetUtils::GetMulticastAddrLoggerPort, KoNetUtils::SetMulticastAddrLoggerPort,
     "4243"},
    {"Discovery", KoNetUtils::GetMulticastAddrDiscovery, KoNetUtils::SetMulticastAddrDiscovery,
     "224.1.239.2"},
    {"DiscoveryPort", KoNetUtils::GetMulticastAddrDiscoveryPort,
     KoNetUtils::SetMulticastAddrDiscoveryPort, "4242"},
};

class MulticastSettingsTest : public PreferencesFixture {
 protected:
  std::string stored(const std::string& entry) {
    // The marker text tells a missing entry from one stored as an empty string, which a plain
    // empty default could not.
    return CKoRegistry().FindStringEntry("Talix/Multicast/" + entry, "<absent>", 0);
  }
};

TEST_F(MulticastSettingsTest, GettersGiveStoredValuesOrTheirDefaults) {
  // This has to come before any setter runs: it needs an untouched store, and the check below
  // relies on reads alone having happened.
  for (const auto& s : kSettings) EXPECT_EQ(s.defaultValue, s.get()) << s.entry;
  EXPECT_FALSE(KoNetUtils::GetMulticastUseCustom());
  // Reading created nothing, not even the store.
  EXPECT_FALSE(std::filesystem::exists(userStore()));

  int n = 0;
  // Each setting gets a different value, v0 to v7, so two accessors sharing one entry by mistake
  // would be noticed in the second loop.
  for (const auto& s : kSettings) s.set("v" + std::to_string(n++));
  n = 0;
  for (const auto& s : kSettings) {
    // Stored values count whether or not "Custom" is on.
    EXPECT_EQ("v" + std::to_string(n++), s.get()) << s.entry;
    EXPECT_EQ(s.get(), stored(s.entry));
  }
  // An empty stored text counts as unset, so the getter answers the default again.
  kSettings[0].set("");
  EXPECT_EQ(kSettings[0].defaultValue, kSettings[0].get());
}

TEST_F(MulticastSettingsTest, CustomSwitch) {
  // Only "0" and the empty text mean off; any other text tried here means on, even "false".
  const struct {
    const char* stored;
    bool on;
  } cases[] = {{"0", false}, {"1", true}, {"yes", true}, {"false", true}, {"", false}};
  for (const auto& c : cases) {
    // Written straight to the registry, since the setter takes a bool and could not produce texts
    // such as "yes".
    ASSERT_EQ(0, CKoRegistry().AddStringEntry("Talix/Multicast/Custom", c.stored));
    EXPECT_EQ(c.on, KoNetUtils::GetMulticastUseCustom()) << c.stored;
  }

  for (const auto& s : kSettings) s.set(std::string("custom-") + s.entry);
  KoNetUtils::SetMulticastTTL("8");
  KoNetUtils::SetMulticastUseCustom(true);
  EXPECT_EQ("1", stored("Custom"));
  // Switching on leaves the values stored beforehand in place.
  for (const auto& s : kSettings) EXPECT_EQ(std::string("custom-") + s.entry, s.get());
  EXPECT_EQ(8, KoNetUtils::GetMulticastTTL());

  KoNetUtils::SetMulticastUseCustom(false);
  EXPECT_EQ("0", stored("Custom"));
  EXPECT_FALSE(KoNetUtils::GetMulticastUseCustom());
  // Switching off removes the entries instead of writing the defaults into them, so the getters
  // fall back by themselves.
  for (const auto& s : kSettings) {
    EXPECT_EQ(s.defaultValue, s.get()) << s.entry;
    EXPECT_EQ("<absent>", stored(s.entry));
  }
  // Switching off goes back to a TTL that keeps the pings on the local network.
  EXPECT_EQ("<absent>", stored("TTL"));
  EXPECT_EQ(1, KoNetUtils::GetMulticastTTL());
}

TEST_F(MulticastSettingsTest, TTLIsCheckedAndABadValueFallsBackToOneWithOneLogLine) {
  // Accepted are plain decimal digits from 1 to 255, leading zeros included: "0008" gives 8.
  // Signs, blanks, trailing letters and numbers out of range give 1 and a log line. Empty text
  // also gives 1 but is not logged, as it counts as unset.
  const struct {
    const char* stored;
    int ttl;
    bool logged;
  } cases[] = {
      {"", 1, false},     {"1", 1, false},          {"32", 32, false}, {"255", 255, false},
      {"0008", 8, false}, {"0", 1, true},           {"256", 1, true},  {"-1", 1, true},
      {"+4", 1, true},    {" 4", 1, true},          {"4 ", 1, true},   {"4x", 1, true},
      {"ttl", 1, true},   {"99999999999", 1, true},
  };
  for (const auto& c : cases) {
    // The setter stores the text as given; the check happens on reading, so bad values can be
    // planted this way.
    KoNetUtils::SetMulticastTTL(c.stored);
    // A new capture for each case, started after the write, so the count covers just the two reads
    // below. Neighbouring bad texts differ, so each one is logged anew.
    platform_test::LogCapture log;
    EXPECT_EQ(c.ttl, KoNetUtils::GetMulticastTTL()) << "'" << c.stored << "'";
    // Read again: a text that stays wrong is not logged again.
    EXPECT_EQ(c.ttl, KoNetUtils::GetMulticastTTL()) << "'" << c.stored << "'";
    // Must stop the test on a mismatch, because lines[0] is read next.
    ASSERT_EQ(c.logged ? 1u : 0u, log.lines.size()) << "'" << c.stored << "'";
    if (c.logged) {
      EXPECT_NE(std::string::npos, log.lines[0].find("Talix/Multicast/TTL"));
    }
  }
}

using KoNetUtils::detail::HostIdentifierOf;
using KoNetUtils::detail::tLinkHardware;

TEST(HostIdentifierTest, FirstInterfaceByIndexWithAHardwareAddress) {
  // The fields are the interface index, the loopback flag and the hardware address. Several
  // samples share index 2; they stand in for one another and are not listed together in a case.
  const tLinkHardware lo{1, true, {0, 0, 0, 0, 0, 0}};
  const tLinkHardware en0{2, false, {0x00, 0x1b, 0x63, 0x9a, 0xbc, 0xde}};
  const tLinkHardware en1{3, false, {0x00, 0x1b, 0x63, 0x11, 0x22, 0x33}};
  const tLinkHardware tun{2, false, {}};
  const tLinkHardware zero{2, false, {0, 0, 0, 0, 0, 0}};
  const tLinkHardware fw{2, false, {0, 1, 2, 3, 4, 5, 6, 0xff}};
  const struct {
    const char* what;
    std::vector<tLinkHardware> links;
    const char* expected;
  } cases[] = {
      {"ethernet first", {lo, en0, en1}, "00-1b-63-9a-bc-de"},
      {"listed out of index order", {en1, en0, lo}, "00-1b-63-9a-bc-de"},
      {"first has no address", {lo, tun, en1}, "00-1b-63-11-22-33"},
      {"all-zero address skipped", {zero, en1}, "00-1b-63-11-22-33"},
      {"eight-byte address kept as it is", {lo, fw, en1}, "00-01-02-03-04-05-06-ff"},
      {"no interfaces", {}, ""},
      {"only loopback", {lo}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, HostIdentifierOf(c.links)) << c.what;
}

// What the kernel lists in /sys/class/net, by the same rule.
std::string identifierFromSysfs() {
  std::vector<tLinkHardware> links;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net")) {
    tLinkHardware link;
    // Each stream is a temporary that closes at the end of its statement. If a read fails, the
    // number becomes 0 or the text stays empty.
    std::ifstream(entry.path() / "ifindex") >> link.index;
    int type = 0;
    std::ifstream(entry.path() / "type") >> type;
    link.loopback = type == 772;
    std::string text;
    std::ifstream(entry.path() / "address") >> text;
    // Steps over two hex digits and a separator: "00:1b" yields 0x00 at i = 0 and 0x1b at i = 3.
    // Writing i + 1 < size() avoids the unsigned wrap that size() - 1 would have on an empty text,
    // which leaves the address empty.
    for (size_t i = 0; i + 1 < text.size(); i += 3) {
      link.address.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    links.push_back(link);
  }
  // The selection itself is shared with the code under test, so the comparison checks how the
  // interfaces are gathered; the rule is covered by the table test above.
  return HostIdentifierOf(links);
}

TEST(HostIdentityTest, RealHostIdentity) {
  const std::string id = KoPorting::GetLocalHostUniqueID();
  EXPECT_EQ(identifierFromSysfs(), id);
  EXPECT_EQ(id, KoNetUtils::GetFirstMACAddressNarrow());
  // Both sides become tString, so that narrow and wide results can be compared.
  EXPECT_EQ(tString(id), tString(KoNetUtils::GetFirstMACAddressWide()));
  std::wstring wide;
  EXPECT_EQ(0, KoPorting::GetFirstMACAddr(wide));
  EXPECT_EQ(tString(id), tString(wide));

  char host[256] = {0};
  // Passing one byte less than the zeroed buffer holds keeps the name terminated even if it is cut
  // short.
  ASSERT_EQ(0, ::gethostname(host, sizeof(host) - 1));
  EXPECT_EQ(host, KoPorting::GetLocalHostName());
  KoPorting::GetLocalHostName(wide);
  EXPECT_EQ(tString(host), tString(wide));
}

TEST(HostIdentityTest, SemiUniqueNumbersAndUniqueIdTexts) {
  // Only zero is ruled out; repeats among the hundred numbers are allowed, as they are just
  // semi-unique.
  for (int i = 0; i < 100; ++i) EXPECT_NE(0, KoPorting::GenerateSemiUniqueNumber());
  std::wstring a, b;
  KoPorting::GetAUniqueIDString(a);
  KoPorting::GetAUniqueIDString(b);
  EXPECT_NE(a, b);
  ASSERT_EQ(36u, a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    // The hyphens split the 36 characters into groups of 8, 4, 4, 4 and 12 hex digits, the usual
    // UUID text form.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(L'-', a[i]);
    } else {
      EXPECT_TRUE(std::iswxdigit(a[i])) << i;
    }
  }
}

}  // namespace
