// The option table every tool reads its command line with, the table of
// command words, and the parsers of
// the tools whose words are not options (talix-prefs) or partly another
// program's (talix-trader's -TS and -ORB words).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PrefsOptions.h"
#include "ToolCommands.h"
#include "ToolOptions.h"
#include "TraderOptions.h"

namespace {

using TalixTools::tParseOutcome;

// Target of the sample table, with one member for each kind of option tried: an address, a ranged
// number and a flag. The defaults are what an option that was not given leaves behind.
struct tSample {
  std::string address;
  int count = 0;
  bool quiet = false;
};

// The table is built once and returned by reference. It does not list --help, which the parser and
// the help text add by themselves.
const TalixTools::tOptionTable<tSample>& sampleOptions() {
  static const TalixTools::tOptionTable<tSample> table = {
      {{"--address", nullptr, "ADDR", "where\nand more"}, TalixTools::StoreIPv4(&tSample::address)},
      {{"--count", nullptr, "N", "how many"}, TalixTools::StoreNumber(&tSample::count, -3, 9)},
      {{"--quiet", "-q", nullptr, "say nothing"}, TalixTools::SetFlag(&tSample::quiet)},
  };
  return table;
}

// Keeps the outcome together with the words that belong to no option, which ParseOptions returns
// through a separate argument.
struct tParsed {
  TalixTools::tParseResult<tSample> result;
  std::vector<std::string> words;
};

tParsed parse(const std::vector<std::string>& args) {
  tParsed parsed;
  parsed.result = TalixTools::ParseOptions(args, sampleOptions(), parsed.words);
  return parsed;
}

TEST(OptionTableTest, ValuesFlagsAndWordsLandWhereTheTableSays) {
  // After --count, -3 is taken as its value, while -7 follows no option waiting for one and so
  // becomes a word. The -- itself is dropped, and the --quiet and -q behind it stay plain words.
  const tParsed p =
      parse({"first", "--address=10.0.0.1", "-q", "--count", "-3", "-7", "--", "--quiet", "-q"});
  ASSERT_EQ(p.result.outcome, tParseOutcome::kRun) << p.result.error;
  EXPECT_EQ(p.result.config.address, "10.0.0.1");
  EXPECT_EQ(p.result.config.count, -3) << "a negative number is a value";
  EXPECT_TRUE(p.result.config.quiet);
  EXPECT_EQ(p.words, (std::vector<std::string>{"first", "-7", "--quiet", "-q"}))
      << "a negative number is a word; after -- every word is";

  // Help wins even though an unknown option follows it. Behind --, as in the next check, --help is
  // only a word.
  EXPECT_EQ(parse({"--count", "2", "--help", "--bogus"}).result.outcome, tParseOutcome::kHelp);
  EXPECT_EQ(parse({"--", "--help"}).result.outcome, tParseOutcome::kRun);
}

TEST(OptionTableTest, EachFaultIsOneUsageErrorNamingTheOption) {
  // Both ways of giving a value are tried, attached with = and as the next word. For the range -3
  // to 9, 10 lies just outside, and 1x shows that digits followed by other text are no number.
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--frob"}, "unknown option '--frob'"},
      {{"-x"}, "unknown option '-x'"},
      {{"--address"}, "option '--address' needs a value"},
      {{"--address", "host"}, "--address must be an IPv4 address"},
      {{"--count=10"}, "--count must be a number from -3 to 9"},
      {{"--count", "1x"}, "--count must be a number from -3 to 9"},
      {{"--quiet=yes"}, "option '--quiet' takes no value"},
      {{"--help=me"}, "option '--help' takes no value"},
  };
  for (const auto& c : cases) {
    const tParsed p = parse(c.args);
    EXPECT_EQ(p.result.outcome, tParseOutcome::kUsageError) << c.args[0];
    EXPECT_EQ(p.result.error, c.error);
  }
}

TEST(OptionTableTest, HelpLinesComeFromTheTableInOneColumn) {
  // The longest left part, "--address ADDR", sets the column for all descriptions. The second line
  // of a description is indented to that column, and a short name is printed before the long one.
  EXPECT_EQ(TalixTools::FormatOptionHelp(sampleOptions()),
            "  --address ADDR  where\n"
            "                  and more\n"
            "  --count N       how many\n"
            "  -q, --quiet     say nothing\n"
            "  -h, --help      show this text\n");
}

enum class tSampleCommand { kNone, kGo, kSend, kTag };

// Each row gives the word, its command, the least and greatest number of arguments, and the text
// that follows "takes" in an error. The null text belongs to a command without arguments, whose
// error reads "takes no argument".
constexpr TalixTools::tCommandWord<tSampleCommand> kSampleCommands[] = {
    {"go", tSampleCommand::kGo, 0, 0, nullptr},
    {"send", tSampleCommand::kSend, 1, 2, "TEXT [COUNT]"},
    {"tag", tSampleCommand::kTag, 0, 1, "at most one name"},
};

TEST(CommandWordsTest, TheFirstWordSelectsTheCommandAndTheRestAreCounted) {
  const struct {
    std::vector<std::string> words;
    std::string error;  // empty: the words fit
    tSampleCommand command;
  } cases[] = {
      {{"go"}, "", tSampleCommand::kGo},
      {{"send", "hi"}, "", tSampleCommand::kSend},
      {{"send", "hi", "3"}, "", tSampleCommand::kSend},
      {{"tag"}, "", tSampleCommand::kTag},
      {{"tag", ""}, "", tSampleCommand::kTag},
      {{}, "no command given (go, send or tag)", tSampleCommand::kNone},
      {{"stop"}, "unknown command 'stop'", tSampleCommand::kNone},
      {{"Go"}, "unknown command 'Go'", tSampleCommand::kNone},
      {{""}, "unknown command ''", tSampleCommand::kNone},
      {{"go", "now"}, "go takes no argument", tSampleCommand::kGo},
      {{"send"}, "send takes TEXT [COUNT]", tSampleCommand::kSend},
      {{"send", "a", "b", "c"}, "send takes TEXT [COUNT]", tSampleCommand::kSend},
      {{"tag", "a", "b"}, "tag takes at most one name", tSampleCommand::kTag},
  };
  for (const auto& c : cases) {
    // Reset for every case, so that kNone afterwards shows no command was selected. A wrong number
    // of arguments is different: the error is returned, but the command is still set.
    tSampleCommand command = tSampleCommand::kNone;
    EXPECT_EQ(TalixTools::SelectCommand(kSampleCommands, c.words, command), c.error)
        << testing::PrintToString(c.words);
    EXPECT_EQ(command, c.command) << testing::PrintToString(c.words);
  }

  // The result points into the table itself, not to a copy. Words must match in full, so "sen"
  // does not find "send", just as "Go" does not select "go".
  EXPECT_EQ(TalixTools::FindCommandWord(kSampleCommands, "send"), &kSampleCommands[1]);
  EXPECT_EQ(TalixTools::FindCommandWord(kSampleCommands, "sen"), nullptr);
  EXPECT_EQ(TalixTools::ListOfChoices({"a"}), "a");
  EXPECT_EQ(TalixTools::ListOfChoices({"a", "b"}), "a or b");
}

TEST(PrefsOptionsTest, CommandsTakeTheirWordsAsGiven) {
  using namespace TalixPrefs;
  // Whatever follows the key of a write is data, even when it starts with dashes, so such a value
  // needs no -- in front.
  const tPrefsParseResult write = ParsePrefsArguments({"write", "A/B", "--not-an-option"});
  ASSERT_EQ(write.outcome, tParseOutcome::kRun) << write.error;
  EXPECT_EQ(write.config.command, tPrefsCommand::kWrite);
  EXPECT_EQ(write.config.key, "A/B");
  EXPECT_EQ(write.config.value, "--not-an-option");
  EXPECT_TRUE(ParsePrefsArguments({"list", "--json"}).config.json);
  EXPECT_EQ(ParsePrefsArguments({"clear", "K"}).config.command, tPrefsCommand::kClear);
  EXPECT_EQ(ParsePrefsArguments({"help"}).outcome, tParseOutcome::kHelp);

  // An empty key is refused as well as a missing one, and --json is refused for read although list
  // accepts it. The last two rows are not valid UTF-8: 0xFF never occurs in it, and C0 80 is an
  // overlong form of NUL.
  const std::vector<std::vector<std::string>> wrong = {
      {},
      {"read"},
      {"read", ""},
      {"read", "--json", "K"},
      {"write", "K"},
      {"list", "extra"},
      {"frobnicate"},
      {"write", "K", "\xFF"},
      {"read", "\xC0\x80"},
  };
  for (const auto& args : wrong) {
    const tPrefsParseResult result = ParsePrefsArguments(args);
    EXPECT_EQ(result.outcome, tParseOutcome::kUsageError) << testing::PrintToString(args);
    EXPECT_FALSE(result.error.empty());
  }
}

TEST(TraderOptionsTest, TraderAndORBWordsArePassedOnWithTheirValues) {
  using namespace TalixTrader;
  // -TSmax_return_card takes the next word as its value, while -TSthreadsafe takes none. The
  // parser has to know which is which, or -ORBtraceLevel would be swallowed as a value.
  const tTraderParseResult run =
      ParseTraderArguments({"-TSmax_return_card", "128", "--endpoint=giop:tcp:127.0.0.1:0",
                            "-TSthreadsafe", "-ORBtraceLevel", "5", "--ior-file", "/tmp/t.ior"});
  ASSERT_EQ(run.outcome, tParseOutcome::kRun) << run.error;
  EXPECT_EQ(run.config.endpoint, "giop:tcp:127.0.0.1:0");
  EXPECT_EQ(run.config.iorFile, "/tmp/t.ior");
  // Words for the trader and for the ORB go to separate lists, each in the order given and with
  // its values as separate words. The tool's own options appear in neither.
  EXPECT_EQ(run.config.traderArgs,
            (std::vector<std::string>{"-TSmax_return_card", "128", "-TSthreadsafe"}));
  EXPECT_EQ(run.config.orbArgs, (std::vector<std::string>{"-ORBtraceLevel", "5"}));

  // The first three rows lack the value their option needs. A stray word or an unknown option is
  // not passed on to the trader or the ORB but refused.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-TSmax_return_card"}, {"-ORBtraceLevel"}, {"--ior-file"}, {"stray"}, {"--bogus"}}) {
    EXPECT_EQ(ParseTraderArguments(args).outcome, tParseOutcome::kUsageError) << args[0];
  }
}

}  // namespace
