// talix-logview's command line, filters and output forms.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "LogRecordFormat.h"
#include "LogViewOptions.h"

namespace {

using namespace TalixLogView;
using tOutcome = TalixTools::tParseOutcome;

// One warning used by the format tests, whose exact strings depend on these values. The text ends
// in a newline on purpose: FormatLine cuts it off, FormatJson keeps it.
Talix::tLogEvent MakeEvent() {
  Talix::tLogEvent event;
  event.mThreadID = 4711;
  event.mLine = 58;
  event.mSeverity = 3;
  event.mColor = 0x791E22;
  event.mTime = "Tue Dec 15 02:16:51 2026";
  event.mHost = "studio-a";
  event.mComponent = "Discovery";
  event.mModule = "TalixDiscovery";
  event.mThread = "Discovery_Main";
  event.mFile = "logging/LoggerUtils.h";
  event.mText = "[16] host gone\n";
  return event;
}

TEST(LogViewOptionsTest, ParsesEveryOptionAndRejectsBadOnes) {
  const tLogViewParseResult all =
      ParseLogViewArguments({"--group", "239.255.1.2", "--port", "46150", "--interface",
                             "127.0.0.1", "--host", "h", "--component", "Discovery",
                             "--min-severity", "Warning", "--json", "--no-color", "--count", "3"});
  ASSERT_EQ(all.outcome, tOutcome::kRun) << all.error;
  EXPECT_EQ(all.config.groupAddress, "239.255.1.2");
  EXPECT_EQ(all.config.groupPort, "46150");
  EXPECT_EQ(all.config.interfaceAddress, "127.0.0.1");
  EXPECT_EQ(all.config.host, "h");
  EXPECT_EQ(all.config.component, "Discovery");
  // The name given on the command line is turned into its number, 3 for Warning, the same scale as
  // mSeverity.
  EXPECT_EQ(all.config.minSeverity, 3);
  EXPECT_TRUE(all.config.json);
  EXPECT_EQ(all.config.color, tColorMode::kNever);
  EXPECT_EQ(all.config.count, 3u);

  EXPECT_EQ(ParseLogViewArguments({"--help"}).outcome, tOutcome::kHelp);
  // Bad values sit right at the limits where there are any: ports 0 and 65536 lie just outside 1
  // to 65535, and 256 is one above the largest octet. An empty host is refused as well, although
  // an empty host in the config means no filter.
  const std::vector<std::vector<std::string>> bad = {
      {"--port"},
      {"--port", "0"},
      {"--port", "65536"},
      {"--port", "12x"},
      {"--group", "239.1.1"},
      {"--group", "239.255.1.256"},
      {"--interface", "eth0"},
      {"--min-severity", "loud"},
      {"--count", "0"},
      {"--count", "-1"},
      {"--host", ""},
      {"--colour"},
  };
  for (const auto& args : bad) {
    const tLogViewParseResult result = ParseLogViewArguments(args);
    EXPECT_EQ(result.outcome, tOutcome::kUsageError) << args[0];
    EXPECT_FALSE(result.error.empty());
  }
}

TEST(LogViewFormatTest, FiltersOnHostComponentAndSeverity) {
  const Talix::tLogEvent event = MakeEvent();  // studio-a, Discovery, severity 3
  // Empty strings switch a filter off, and all filters that are set must pass. The severity limit
  // is inclusive: the event's 3 passes a minimum of 3 and fails 4.
  const struct {
    const char* host;
    const char* component;
    long minSeverity;
    bool passes;
  } cases[] = {
      {"", "", LONG_MIN, true},           {"studio-a", "", 0, true},    {"studio-b", "", 0, false},
      {"", "Discovery", 3, true},         {"", "ACE Logger", 0, false}, {"", "", 4, false},
      {"studio-a", "Discovery", 3, true},
  };
  for (const auto& c : cases) {
    tLogViewConfig config;
    config.host = c.host;
    config.component = c.component;
    config.minSeverity = c.minSeverity;
    EXPECT_EQ(PassesFilters(event, config), c.passes)
        << c.host << "/" << c.component << "/" << c.minSeverity;
  }
}

TEST(LogViewFormatTest, HumanLineShowsEveryFieldAndColourOnlyWhenAsked) {
  Talix::tLogEvent event = MakeEvent();
  EXPECT_EQ(FormatLine(event, false),
            "Tue Dec 15 02:16:51 2026 studio-a TalixDiscovery Discovery_Main Discovery WARNING "
            "logging/LoggerUtils.h:58 [16] host gone");
  // The colour is split into red, green and blue bytes: 0x791E22 gives 0x79 = 121, 0x1E = 30 and
  // 0x22 = 34. The reset at the end keeps the colour from running into the next line.
  EXPECT_EQ(FormatLine(event, true), "\x1b[38;2;121;30;34m" + FormatLine(event, false) + "\x1b[0m");
  event.mColor = 0;
  // An empty thread name is shown as a dash, so the fields after it keep their places in the line.
  event.mThread = "";
  const std::string plain = FormatLine(event, true);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos) << "colour 0 is the terminal's own";
  EXPECT_NE(plain.find(" TalixDiscovery - Discovery "), std::string::npos) << plain;
}

TEST(LogViewFormatTest, TextFromTheNetworkCannotDriveTheTerminal) {
  // Control characters inside the text become visible codes, ESC as \x1b and tab as \x09, while
  // line ends at the very end are dropped instead of escaped.
  EXPECT_EQ(EscapeForTerminal("a\x1b[2Jb\tc\r\n\n"), "a\\x1b[2Jb\\x09c");
  EXPECT_EQ(EscapeForTerminal(nullptr), "");
  // A number without a name still prints, as SEV and the number.
  EXPECT_EQ(SeverityName(5), "SEV5");
  EXPECT_EQ(SeverityName(6), "CRITICAL");
}

TEST(LogViewFormatTest, JsonCarriesEveryFieldAndSurvivesBadUtf8) {
  Talix::tLogEvent event = MakeEvent();
  const nlohmann::json parsed = nlohmann::json::parse(FormatJson(event));
  EXPECT_EQ(parsed["time"], "Tue Dec 15 02:16:51 2026");
  EXPECT_EQ(parsed["host"], "studio-a");
  EXPECT_EQ(parsed["module"], "TalixDiscovery");
  EXPECT_EQ(parsed["thread"], "Discovery_Main");
  EXPECT_EQ(parsed["thread_id"], 4711);
  EXPECT_EQ(parsed["component"], "Discovery");
  EXPECT_EQ(parsed["severity"], 3);
  EXPECT_EQ(parsed["severity_name"], "WARNING");
  EXPECT_EQ(parsed["file"], "logging/LoggerUtils.h");
  EXPECT_EQ(parsed["line"], 58);
  EXPECT_EQ(parsed["color"], 0x791E22);
  EXPECT_EQ(parsed["text"], "[16] host gone\n");
  // The text's own newline is written as an escape inside the JSON string, so a reader can split
  // the output by lines.
  EXPECT_EQ(FormatJson(event).find('\n'), std::string::npos) << "one object per line";

  // nlohmann's dump throws on invalid UTF-8 by default, so FormatJson has to deal with such bytes
  // itself for one bad record not to end the output.
  event.mText = "bad \xff utf-8";
  EXPECT_NO_THROW(nlohmann::json::parse(FormatJson(event)));
}

}  // namespace
