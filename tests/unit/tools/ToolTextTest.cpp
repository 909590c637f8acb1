// Text from other hosts in the tools' output: what a terminal is shown, and
// JSON that a hostile value cannot break.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "OfferRecord.h"
#include "ToolText.h"

namespace {

// The bytes a terminal could act on: C0 other than the line end (and the tab
// that `types` puts between its columns), DEL, C1 in UTF-8 or as a raw byte.
bool drivesATerminal(const std::string& text, bool tabs) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || (tabs && c == '\t')) continue;
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0)
      return true;
    if (c >= 0x80 && c < 0xa0 && (i == 0 || static_cast<unsigned char>(text[i - 1]) < 0x80))
      return true;
  }
  return false;
}

std::size_t lineCount(const std::string& text) {
  std::size_t n = 0;
  for (const char c : text) n += c == '\n' ? 1 : 0;
  return n;
}

TEST(ToolTextTest, ControlsAndBadUtf8AreEscapedAndCharactersKept) {
  const struct {
    const char* what;
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "studio-a 10.77.0.1", "studio-a 10.77.0.1"},
      {"ESC sequence (retitles the window)", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
      {"line end and tab", "a\nb\r\tc", "a\\x0ab\\x0d\\x09c"},
      {"NUL inside", std::string("a\0b", 3), "a\\x00b"},
      {"DEL", "a\x7f", "a\\x7f"},
      {"C1 CSI in UTF-8",
       "a\xc2\x9b"
       "2J",
       "a\\u009b2J"},
      {"C1 NEL and its neighbour", "\xc2\x85\xc2\xa0", "\\u0085\xc2\xa0"},
      {"raw C1 byte",
       "a\x9b"
       "2J",
       "a\\x9b2J"},
      {"two- three- four-byte characters", "M\xc3\xa9lo \xe2\x99\xab \xf0\x9f\x8e\xb9",
       "M\xc3\xa9lo \xe2\x99\xab \xf0\x9f\x8e\xb9"},
      {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
      {"overlong three-byte", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"lead byte F5", "\xf5", "\\xf5"},
      {"cut short at the end", "ok\xe2\x99", "ok\\xe2\\x99"},
      {"cut short by ASCII",
       "\xe2\x99"
       "a",
       "\\xe2\\x99a"},
      {"stray continuation",
       "\x80"
       "a",
       "\\x80a"},
  };
  for (const auto& c : cases) EXPECT_EQ(TalixTools::EscapeForTerminal(c.in), c.out) << c.what;
}

TEST(ToolTextTest, JsonReplacesBadUtf8InsteadOfThrowing) {
  const nlohmann::json doc = {{"good", "r\xc3\xa9seau"},
                              {"bad\xff",
                               "a\xc0\xaf"
                               "b"}};
  std::string text;
  ASSERT_NO_THROW(text = TalixTools::DumpJson(doc));
  const nlohmann::json back = nlohmann::json::parse(text);
  EXPECT_EQ(back.at("good"), "r\xc3\xa9seau");
  EXPECT_EQ(back.at("bad\xef\xbf\xbd"),
            "a\xef\xbf\xbd\xef\xbf\xbd"
            "b");
}

// A host whose offers carry escape sequences, line ends and bytes that are not
// UTF-8 in every field the tool shows: no human form passes them to the
// terminal or gains a line, and the JSON forms keep every offer.
TEST(ToolTextTest, NoFormOfTalixOffersPassesAHostileValueOn) {
  using namespace TalixOffers;
  const std::string evil =
      "x\x1b[2J\x1b]0;pwn\x07\n\xc2\x9b"
      "31m\xff\r";
  const tOfferRecord hostile{
      "Talix_Varos" + evil,
      "IOR:1",
      {{"Host_ID", "aa" + evil}, {"Host", evil}, {"Offer_ID", "7" + evil}, {"Name" + evil, evil}}};
  const tOfferRecord plain{"Talix_Varos", "IOR:2", {{"Host_ID", "bb"}, {"Host", "studio-b"}}};
  const std::vector<tOfferRecord> offers{hostile, plain};
  const std::vector<tHostSummary> hosts = SummariseHosts(offers, "");
  tServiceTypeInfo type{"Type" + evil, "IDL:" + evil, {}};

  const struct {
    const char* what;
    std::string text;
    std::size_t lines;
    bool tabs;
  } forms[] = {
      {"list", FormatListText(offers, ""), 10, false},
      {"watch", FormatEventText('+', hostile, ""), 0, false},
      {"hosts", FormatHostsText(hosts), 2, false},
      {"watch --hosts", FormatHostEventText('+', hosts[0]), 0, false},
      {"types", FormatTypesText({type}), 1, true},
  };
  for (const auto& f : forms) {
    EXPECT_FALSE(drivesATerminal(f.text, f.tabs)) << f.what << ":\n" << f.text;
    EXPECT_EQ(lineCount(f.text), f.lines) << f.what << ":\n" << f.text;
  }

  const nlohmann::json list = nlohmann::json::parse(TalixTools::DumpJson(ListJson(offers, "")));
  EXPECT_EQ(list.at("hosts").size(), 2u);
  EXPECT_NO_THROW(nlohmann::json::parse(TalixTools::DumpJson(HostsJson(hosts))));
  EXPECT_NO_THROW(nlohmann::json::parse(TalixTools::DumpJson(EventJson('+', hostile, ""))));
  EXPECT_NO_THROW(nlohmann::json::parse(TalixTools::DumpJson(TypesJson({type}))));
}

}  // namespace
