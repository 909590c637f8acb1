// talix-prefs run as a separate program against a private preferences home.
#include <fstream>

#include "PlatformTestSupport.h"
#include "platform/CKoRegistry.h"
#include "support/CChildProcess.h"

namespace {

using tResult = TalixTest::tRunResult;

// Runs the tool as a child process and compares its results with the same store opened through
// CKoRegistry in this process.
class PrefsToolTest : public platform_test::PreferencesFixture {
 protected:
  // Runs talix-prefs with args (no shell) and collects its output.
  tResult tool(const std::vector<std::string>& args) {
    TalixTest::tRunResult result = TalixTest::RunProgram(TALIX_PREFS, args);
    // None of the statuses expected below is -1, so a crash fails a status check even where the
    // test expects a failure status.
    if (result.status >= 128) result.status = -1;  // ended by a signal
    return result;
  }
};

TEST_F(PrefsToolTest, WriteReadListClear) {
  // Reading an absent key gives 1; the same read after the clear at the end must give 1 again.
  EXPECT_EQ(1, tool({"read", "Logging/NetworkEnabled"}).status);
  EXPECT_EQ(0, tool({"write", "Logging/NetworkEnabled", "1"}).status);
  // Read through the library, not the tool, to show that the tool's write lands in the store other
  // programs read.
  EXPECT_EQ("1",
            CKoRegistry().FindStringEntry(std::vector<std::string>{"Logging"}, "NetworkEnabled"));
  const tResult read = tool({"read", "Logging/NetworkEnabled"});
  EXPECT_EQ(0, read.status);
  EXPECT_EQ("1\n", read.out);

  // One entry comes from the library and one from the tool; the list must hold both, in key order.
  ASSERT_EQ(0, CKoRegistry().AddStringEntry("Discovery/Instance", "42"));
  // No shell splits the words, so the space, the apostrophe and the two-byte UTF-8 letter arrive
  // as given and must be listed unescaped.
  ASSERT_EQ(0, tool({"write", "Name/With Space", "it's r\xC3\xA9seau"}).status);
  const tResult list = tool({"list"});
  EXPECT_EQ(0, list.status);
  EXPECT_EQ(
      "Discovery/Instance\t42\nLogging/NetworkEnabled\t1\nName/With Space\tit's r\xC3\xA9seau\n",
      list.out);
  const tResult json = tool({"list", "--json"});
  EXPECT_EQ(0, json.status);
  EXPECT_NE(std::string::npos, json.out.find("\"Discovery/Instance\": \"42\""));

  // A value that would drive a terminal or break the one-key-a-line list is
  // listed escaped and read back as stored (the store takes only UTF-8).
  const std::string raw =
      "a\x1b[2J\n\xc2\x9b"
      "b";
  // The value holds ESC, a newline and U+009B (bytes C2 9B). Its literal is split before the b
  // because \x9bb would be read as one hex escape.
  ASSERT_EQ(0, CKoRegistry().AddStringEntry("Odd/Value", raw));
  EXPECT_NE(std::string::npos, tool({"list"}).out.find("Odd/Value\ta\\x1b[2J\\x0a\\u009bb\n"));
  EXPECT_EQ(raw + "\n", tool({"read", "Odd/Value"}).out);
  const tResult oddJson = tool({"list", "--json"});
  EXPECT_EQ(0, oddJson.status) << oddJson.err;
  EXPECT_NE(std::string::npos, oddJson.out.find("\"a\\u001b[2J\\n\xc2\x9b"
                                                "b\""))
      << oddJson.out;
  ASSERT_EQ(0, CKoRegistry().AddStringEntry("Odd/Value", ""));

  EXPECT_EQ(0, tool({"clear", "Logging/NetworkEnabled"}).status);
  EXPECT_EQ(1, tool({"read", "Logging/NetworkEnabled"}).status);
  EXPECT_EQ(std::string::npos, tool({"list"}).out.find("Logging/NetworkEnabled"));
}

TEST_F(PrefsToolTest, UsageErrorsGiveStatusTwoAndStoreFailuresStatusOne) {
  // An empty key and a value that is not UTF-8 (the byte FF never occurs in it) count as usage
  // errors, not as store failures.
  const std::vector<std::vector<std::string>> usage = {{},
                                                       {"read"},
                                                       {"write", "K"},
                                                       {"list", "extra"},
                                                       {"frobnicate"},
                                                       {"read", ""},
                                                       {"write", "K", "\xFF"}};
  for (const auto& args : usage) {
    const tResult r = tool(args);
    EXPECT_EQ(2, r.status) << testing::PrintToString(args);
    // Exactly one newline means a one-line message.
    EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
  }
  const tResult help = tool({"--help"});
  EXPECT_EQ(0, help.status);
  EXPECT_NE(std::string::npos, help.out.find("talix-prefs read KEY"));

  // A store that cannot be written: its folder is a file.
  std::filesystem::create_directories(mUserConfig);
  // A file in the folder's place stops the write even for root, whom permission bits would not
  // stop. The temporary stream closes at the end of the statement, before the tool starts.
  std::ofstream(mUserConfig / "com.ostrel.talix") << "x";
  const tResult write = tool({"write", "A/B", "1"});
  EXPECT_EQ(1, write.status);
  EXPECT_EQ(1, std::count(write.err.begin(), write.err.end(), '\n')) << write.err;
  EXPECT_NE(std::string::npos, write.err.find("cannot write A/B")) << write.err;
}

}  // namespace
