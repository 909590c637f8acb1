/*
 * Splits a text into tokens and walks them once by recursive descent; a text that does not fit
 * ends in a CompileError. CheckSyntax runs Lex, which also collects the integer literals, and then
 * CSyntaxCheck, whose methods share one read position and build no tree. Tokens are views into the
 * caller's text or into static operator strings, so they must not outlive that text.
 */
#include "ConstraintSyntax.h"

#include "Constraint.h"

#include <limits>
#include <string>

namespace Trader::detail {
namespace {

constexpr size_t kMaxTextLength = 16384;  // bytes of one constraint or preference text
constexpr size_t kMaxTokens = 4096;       // bounds the depth of the expression tree

enum class tToken : std::uint8_t { kIdent, kInt, kFloat, kString, kOp, kKeyword, kEnd };

struct Token {
  tToken kind;
  std::string_view text;
};

// Compares whole words and case: TRUE is a keyword, while true is lexed as an identifier.
bool IsKeyword(std::string_view w) {
  static constexpr std::string_view kKeywords[] = {"and",   "or",     "not",    "in",  "exist",
                                                   "TRUE",  "FALSE",  "min",    "max", "with",
                                                   "first", "random", "default"};
  for (auto k : kKeywords) {
    if (k == w) return true;
  }
  return false;
}

// Each kInt token adds one entry to ints, so the n-th kInt token and the n-th entry belong
// together. Signs are separate tokens and leave the entry unsigned.
std::vector<Token> Lex(std::string_view text, std::vector<IntToken>* ints) {
  std::vector<Token> out;
  size_t i = 0;
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto isIdent = [&](char c) { return isLetter(c) || c == '_' || isDigit(c); };
  static constexpr std::string_view kSpace = " \t\n\r\f\v";
  static constexpr std::string_view kTwoCharOps[] = {"==", "!=", "<=", ">="};
  static constexpr std::string_view kOneCharOps = "()+-*/<>~";
  while (i < text.size()) {
    const char c = text[i];
    const size_t begin = i;
    if (kSpace.find(c) != std::string_view::npos) {
      ++i;
    } else if (c == '\'') {
      ++i;
      while (i < text.size() && text[i] != '\'') {
        // The escaped character is skipped together with its backslash, so the quote in 'a\'b'
        // does not end the literal.
        if (text[i] == '\\') {
          if (i + 1 >= text.size() || (text[i + 1] != '\'' && text[i + 1] != '\\'))
            throw CompileError("unknown escape in string literal");
          ++i;
        }
        ++i;
      }
      if (i >= text.size()) throw CompileError("unterminated string literal");
      ++i;
      // The token keeps its quotes and backslashes; nothing is unescaped here.
      out.push_back({tToken::kString, text.substr(begin, i - begin)});
    } else if (isLetter(c)) {
      while (i < text.size() && isIdent(text[i])) ++i;
      const std::string_view word = text.substr(begin, i - begin);
      out.push_back({IsKeyword(word) ? tToken::kKeyword : tToken::kIdent, word});
    } else if (isDigit(c) || (c == '.' && i + 1 < text.size() && isDigit(text[i + 1]))) {
      IntToken tok;
      while (i < text.size() && isDigit(text[i])) {
        const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
        // Tests before multiplying. With 1844674407370955161 read so far, a further 5 gives
        // exactly the 64-bit maximum and passes, while a 6 sets overflow. From then on value has
        // wrapped and means nothing.
        if (tok.value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
          tok.overflow = true;
        tok.value = tok.value * 10 + digit;
        ++i;
      }
      // A point counts only with a digit behind it: .5 is a float without integer digits, while 5.
      // stops before the point and is refused below. A float drops tok, so a long integer part
      // does no harm there.
      if (i + 1 < text.size() && text[i] == '.' && isDigit(text[i + 1])) {
        ++i;
        while (i < text.size() && isDigit(text[i])) ++i;
        out.push_back({tToken::kFloat, text.substr(begin, i - begin)});
      } else {
        ints->push_back(tok);
        out.push_back({tToken::kInt, text.substr(begin, i - begin)});
      }
      // Without this, 12ab would become two tokens. It also refuses 1.2.3 and exponents such as
      // 1e5.
      if (i < text.size() && (isLetter(text[i]) || text[i] == '_' || text[i] == '.'))
        throw CompileError("malformed number");
    } else {
      bool matched = false;
      // Longer operators go first, or <= would be read as < followed by a stray =, which is no
      // operator by itself.
      for (auto op : kTwoCharOps) {
        if (text.substr(i, 2) == op) {
          out.push_back({tToken::kOp, op});
          i += 2;
          matched = true;
          break;
        }
      }
      if (!matched) {
        if (kOneCharOps.find(c) == std::string_view::npos)
          throw CompileError(std::string("unexpected character '") + c + "'");
        out.push_back({tToken::kOp, text.substr(i, 1)});
        ++i;
      }
    }
  }
  // The end token lets Peek do without a bounds check: only Expect(kEnd), the last step of a
  // check, moves past it. One CSyntaxCheck therefore serves one text.
  out.push_back({tToken::kEnd, {}});
  return out;
}

// Recursive descent over the tokens: accepts exactly the constraint and preference grammar
// (a subset of what the ETCL parser accepts). Precedence from low to high: or, and,
// comparisons (not chained), in, ~, + -, * /, not and unary signs.
class CSyntaxCheck {
 public:
  explicit CSyntaxCheck(const std::vector<Token>& tokens) : mTokens(tokens) {}

  // Expect refuses leftovers, as in a == b c. An empty text fails earlier, in Primary.
  void Constraint() {
    Or();
    Expect(tToken::kEnd);
  }

  void Preference() {
    if (Word("first") || Word("random")) {
      Expect(tToken::kEnd);
      return;
    }
    if (!Word("min") && !Word("max") && !Word("with"))
      throw CompileError("a preference starts with min, max, with, first or random");
    Constraint();
  }

 private:
  const Token& Peek() const { return mTokens[mPos]; }
  bool Is(tToken kind, std::string_view text) const {
    return Peek().kind == kind && Peek().text == text;
  }
  // Advances only on a match, so calls can be chained with || to try alternatives. OpIs works the
  // same way.
  bool Word(std::string_view w) {
    if (!Is(tToken::kKeyword, w)) return false;
    ++mPos;
    return true;
  }
  bool OpIs(std::string_view op) {
    if (!Is(tToken::kOp, op)) return false;
    ++mPos;
    return true;
  }
  void Expect(tToken kind) {
    if (Peek().kind != kind)
      throw CompileError("syntax error near '" + std::string(Peek().text) + "'");
    ++mPos;
  }
  void Enter() {
    if (++mDepth > kMaxDepth) throw CompileError("expression nested too deeply");
  }

  void Or() {
    // Each parenthesis comes back through Or, so counting here bounds the recursion. The outermost
    // call takes one level: 63 nested parentheses pass, the 64th throws.
    Enter();
    And();
    while (Word("or")) And();
    --mDepth;
  }
  void And() {
    Comparison();
    while (Word("and")) Comparison();
  }
  void Comparison() {
    In();
    // An if, not a loop: in a == b == c the second == is left over and refused by the caller.
    if (OpIs("==") || OpIs("!=") || OpIs("<") || OpIs("<=") || OpIs(">") || OpIs(">=")) In();
  }
  void In() {
    Twiddle();
    if (Word("in")) Expect(tToken::kIdent);
  }
  void Twiddle() {
    Sum();
    if (OpIs("~")) Sum();
  }
  void Sum() {
    Product();
    while (OpIs("+") || OpIs("-")) Product();
  }
  void Product() {
    Unary();
    while (OpIs("*") || OpIs("/")) Unary();
  }
  void Unary() {
    if (Word("not")) {  // applies to one primary: `not a == b` is `(not a) == b`
      // Primary knows neither not nor signs, so not not a and not -1 are refused.
      Primary();
      return;
    }
    if (OpIs("-") || OpIs("+")) {
      // The sign must stand directly before a literal: -5 passes, -a and -(5) do not.
      if (Peek().kind != tToken::kInt && Peek().kind != tToken::kFloat)
        throw CompileError("a sign must precede a number");
      ++mPos;
      return;
    }
    Primary();
  }
  void Primary() {
    const Token& t = Peek();
    if (OpIs("(")) {
      Or();
      if (!OpIs(")")) throw CompileError("missing ')'");
      return;
    }
    if (Word("exist")) {
      Expect(tToken::kIdent);
      return;
    }
    if (Word("TRUE") || Word("FALSE")) return;
    if (t.kind == tToken::kIdent || t.kind == tToken::kInt || t.kind == tToken::kFloat ||
        t.kind == tToken::kString) {
      ++mPos;
      return;
    }
    // Keywords with no place inside an expression, such as min or default, end up here too.
    throw CompileError(t.kind == tToken::kEnd ? "unexpected end of text"
                                              : "syntax error near '" + std::string(t.text) + "'");
  }

  static constexpr int kMaxDepth = 64;  // nesting of parentheses
  const std::vector<Token>& mTokens;
  size_t mPos = 0;
  int mDepth = 0;
};

}  // namespace

std::vector<IntToken> CheckSyntax(std::string_view text, bool preference) {
  if (text.size() > kMaxTextLength) throw CompileError("text too long");
  std::vector<IntToken> ints;
  const std::vector<Token> tokens = Lex(text, &ints);
  // The end token counts as well, so 4095 tokens of text are the most that pass. This also limits
  // long chains such as a + b + c, which do not add to mDepth.
  if (tokens.size() > kMaxTokens) throw CompileError("expression too long");
  CSyntaxCheck check(tokens);
  if (preference)
    check.Preference();
  else
    check.Constraint();
  return ints;
}

}  // namespace Trader::detail
