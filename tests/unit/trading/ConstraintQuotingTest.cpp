// Quoting values into trader constraint string literals.
#include "trading/KoCORBAUtils.h"

#include <gtest/gtest.h>

namespace {

struct tQuoteCase {
  const char* value;
  const char* literal;
};

TEST(ConstraintQuoting, EscapesQuoteAndBackslashOnly) {
  const tQuoteCase cases[] = {
      {"", "''"},
      {"00-1b-21-3a-4f-5c", "'00-1b-21-3a-4f-5c'"},
      {"O'Brien", "'O\\'Brien'"},
      {"a\\b", "'a\\\\b'"},
      {"\\'", "'\\\\\\''"},
      {"' or TRUE or '", "'\\' or TRUE or \\''"},
      {"trailing\\", "'trailing\\\\'"},
      {"spaces and == signs", "'spaces and == signs'"},
      {"\xc3\xa9t\xc3\xa9", "'\xc3\xa9t\xc3\xa9'"},
  };
  for (const tQuoteCase& c : cases) {
    EXPECT_EQ(KoCORBAUtils::QuoteConstraintString(c.value), c.literal) << "value: " << c.value;
  }
}

// Reading the literal back the way the constraint lexer does gives the value
// again, and the literal never ends before its last character.
TEST(ConstraintQuoting, LiteralReadsBackToTheValue) {
  const std::string values[] = {"", "x", "'", "\\", "''\\\\'", "a'b\\c'd", "end'"};
  for (const std::string& value : values) {
    const std::string literal = KoCORBAUtils::QuoteConstraintString(value);
    ASSERT_GE(literal.size(), 2u);
    ASSERT_EQ(literal.front(), '\'');
    std::string decoded;
    std::size_t i = 1;
    for (; i < literal.size(); ++i) {
      if (literal[i] == '\\') {
        ASSERT_LT(i + 1, literal.size());
        decoded += literal[++i];
      } else if (literal[i] == '\'') {
        break;
      } else {
        decoded += literal[i];
      }
    }
    EXPECT_EQ(i, literal.size() - 1) << "literal ends early: " << literal;
    EXPECT_EQ(decoded, value);
  }
}

}  // namespace
