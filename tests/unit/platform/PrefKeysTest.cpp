// The catalogue of preference keys against talix-preferences(5): the page
// documents every key of the catalogue with its default, and nothing else.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "platform/KoPrefKeys.h"

namespace {

// The KEYS section of the page: each tagged paragraph (.TP, then a tag line
// naming one or more keys, then the text) as key -> text of its paragraph.
std::map<std::string, std::string> documentedKeys(const std::string& page) {
  std::map<std::string, std::string> keys;
  std::istringstream in(page);
  std::string line;
  bool inKeys = false;
  bool tagNext = false;
  std::set<std::string> tagged;  // the keys of the current paragraph
  const std::regex keyPattern("[A-Za-z]+(/[A-Za-z]+)+");
  while (std::getline(in, line)) {
    if (line.rfind(".SH", 0) == 0) {
      inKeys = line == ".SH KEYS";
      tagged.clear();
      continue;
    }
    if (!inKeys) continue;
    if (line == ".TP") {
      tagNext = true;
      tagged.clear();
      continue;
    }
    if (tagNext) {
      tagNext = false;
      for (std::sregex_iterator at(line.begin(), line.end(), keyPattern), end; at != end; ++at) {
        tagged.insert(at->str());
        keys[at->str()];
      }
      continue;
    }
    for (const std::string& key : tagged) keys[key] += line + "\n";
  }
  return keys;
}

// True when value stands as a whole word after the first "default" in text.
bool statesDefault(const std::string& text, const std::string& value) {
  const std::string::size_type from = text.find("default");
  if (from == std::string::npos) return false;
  const std::regex word("(^|[^0-9A-Za-z.])" + std::regex_replace(value, std::regex("\\."), "\\.") +
                        "($|[^0-9A-Za-z])");
  return std::regex_search(text.substr(from), word);
}

class PrefKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ifstream file(TALIX_PREFERENCES_PAGE);
    ASSERT_TRUE(file) << TALIX_PREFERENCES_PAGE;
    std::stringstream text;
    text << file.rdbuf();
    mDocumented = documentedKeys(text.str());
    ASSERT_FALSE(mDocumented.empty()) << "no KEYS section found";
  }

  std::map<std::string, std::string> mDocumented;
};

TEST_F(PrefKeysTest, PageDocumentsEveryKeyWithItsDefault) {
  for (const KoPrefKeys::tPrefKey& entry : KoPrefKeys::kCatalogue) {
    const auto found = mDocumented.find(entry.key);
    if (found == mDocumented.end()) {
      ADD_FAILURE() << entry.key << " is not documented";
      continue;
    }
    if (*entry.defaultValue != '\0') {
      EXPECT_TRUE(statesDefault(found->second, entry.defaultValue))
          << entry.key << ": the page does not give the default " << entry.defaultValue;
    }
  }
}

TEST_F(PrefKeysTest, PageDocumentsNoKeyOutsideTheCatalogue) {
  std::set<std::string> catalogued;
  for (const KoPrefKeys::tPrefKey& entry : KoPrefKeys::kCatalogue) {
    EXPECT_TRUE(catalogued.insert(entry.key).second) << entry.key << " is listed twice";
    EXPECT_TRUE(*entry.owner != '\0' && *entry.meaning != '\0') << entry.key;
  }
  for (const auto& documented : mDocumented) {
    EXPECT_EQ(1u, catalogued.count(documented.first))
        << documented.first << " is documented but not in the catalogue";
  }
}

TEST(PrefKeysEntryName, IsThePartAfterTheLastSlash) {
  EXPECT_STREQ("TTL", KoPrefKeys::EntryName(KoPrefKeys::kMulticastTTL));
  EXPECT_STREQ("IOR", KoPrefKeys::EntryName(KoPrefKeys::kTradingServiceIOR));
  EXPECT_STREQ("Plain", KoPrefKeys::EntryName("Plain"));
}

}  // namespace
