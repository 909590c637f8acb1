// The lexer and syntax check of the constraint and preference language. Texts are checked
// here before ACE's ETCL parser sees them:
//  - the ETCL parser keeps integer literals in 32 bits; the exact values are read here;
//  - its lexer silently skips characters outside the language and unterminated quotes;
//  - it leaks the partial tree of a text it cannot parse, so a malformed text never reaches it.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace Trader::detail {

// An integer literal as written: exact to 64 bits, or marked as too large.
struct IntToken {
  std::uint64_t value = 0;
  bool overflow = false;
};

// Checks text against the grammar of a constraint (preference = false) or a preference and
// returns its integer literals in text order. Throws CompileError when the text is too long,
// holds anything outside the language or does not follow the grammar.
std::vector<IntToken> CheckSyntax(std::string_view text, bool preference);

}  // namespace Trader::detail
