// The catalogue of preference keys against talix-preferences(5): the page
// documents every key of the catalogue with its default, and nothing else.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/KoPrefKeys.h"

namespace {

bool isLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The keys named in a tag line: runs of letters and '/' with at least one '/'
// between letters ("Talix/Multicast/Prefix").
std::vector<std::string> keysIn(const std::string& line) {
  std::vector<std::string> keys;
  std::string word;
  for (std::size_t at = 0; at <= line.size(); ++at) {
    const char c = at < line.size() ? line[at] : ' ';
    if (isLetter(c) || (c == '/' && !word.empty())) {
      word += c;
      continue;
    }
    if (word.find('/') != std::string::npos && isLetter(word.back())) keys.push_back(word);
    word.clear();
  }
  return keys;
}

// The KEYS section of the page: each tagged paragraph (.TP, then a tag line
// naming one or more keys, then the text) as key -> text of its paragraph.
std::map<std::string, std::string> documentedKeys(const std::string& page) {
  std::map<std::string, std::string> keys;
  std::istringstream in(page);
  std::string line;
  bool inKeys = false;
  bool tagNext = false;
  std::set<std::string> tagged;  // the keys of the current paragraph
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
      for (const std::string& key : keysIn(line)) {
        tagged.insert(key);
        keys[key];
      }
      continue;
    }
    for (const std::string& key : tagged) keys[key] += line + "\n";
  }
  return keys;
}

// True when value stands as a whole word after the first "default" in text.
bool statesDefault(const std::string& text, const std::string& value) {
  auto partOfWord = [](char c) { return isLetter(c) || (c >= '0' && c <= '9') || c == '.'; };
  std::string::size_type at = text.find("default");
  if (at == std::string::npos) return false;
  while ((at = text.find(value, at)) != std::string::npos) {
    const std::string::size_type end = at + value.size();
    // A trailing '.' ends a sentence; only a leading one joins the word.
    const bool startsWord = at == 0 || !partOfWord(text[at - 1]);
    const bool endsWord =
        end == text.size() || !partOfWord(text[end]) ||
        (text[end] == '.' && (end + 1 == text.size() || !partOfWord(text[end + 1])));
    if (startsWord && endsWord) return true;
    ++at;
  }
  return false;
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
