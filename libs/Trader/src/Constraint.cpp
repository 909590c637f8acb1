/*
 * Compiles constraint and preference texts into typed expression trees and evaluates them against
 * the properties of an offer. A text passes through Lex and CSyntaxCheck, then the ETCL parser,
 * whose tree CCompiler rewrites into Nodes while the parser is still alive. Integer literals take
 * a side path: Lex records their exact values in text order and CCompiler consumes them in that
 * same order. Conflicts between declared types raise CompileError, while problems that depend on
 * the offer make Eval return false, which means "no value" and not the boolean false. Once
 * compiled, a tree is only read.
 */
#include "Constraint.h"

#include <ace/ETCL/ETCL_Constraint.h>
#include <ace/ETCL/ETCL_Constraint_Visitor.h>
#include <ace/ETCL/ETCL_Interpreter.h>
#include <ace/ETCL/ETCL_y.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace Trader::detail {

// ---------------------------------------------------------------------------------------------
// Expression tree

namespace {

enum class Op : std::uint8_t {
  Literal,
  Prop,
  Exist,
  Not,
  Neg,
  And,
  Or,
  Eq,
  Ne,
  Lt,
  Le,
  Gt,
  Ge,
  Add,
  Sub,
  Mul,
  Div,
  Twiddle,
  In
};

// Static type of a subexpression. Dyn: a property the type does not declare; its class is only
// known per offer.
enum class SType : std::uint8_t { Bool, Num, String, Seq, Dyn };

// A value during evaluation. Strings point into the offer or the expression tree.
struct EValue {
  // Selects which of the fields below holds the value; the others keep their defaults or stale
  // data and must not be read.
  ValueClass cls = ValueClass::Other;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  std::string_view s;
  const PropValue* seq = nullptr;
};

}  // namespace

// Unary operators use only a, binary ones use a and b. Nodes stay at one heap address while their
// owners change, which lets a string literal's view refer to the text of its own node.
struct Node {
  Op op = Op::Literal;
  SType type = SType::Dyn;
  ValueClass element = ValueClass::Other;  // Prop of a declared sequence
  std::string text;                        // property name, or string literal
  EValue literal;
  std::unique_ptr<Node> a, b;
};

namespace {

// The three number classes mix freely in comparisons and arithmetic; Bool is not a number here.
bool IsNumber(ValueClass c) {
  return c == ValueClass::Signed || c == ValueClass::Unsigned || c == ValueClass::Double;
}

long double AsLongDouble(const EValue& v) {
  switch (v.cls) {
    case ValueClass::Signed:
      return static_cast<long double>(v.i);
    case ValueClass::Unsigned:
      return static_cast<long double>(v.u);
    default:
      // Callers must have checked IsNumber: another class would land here and yield whatever d
      // holds.
      return v.d;
  }
}

// Three-way numeric comparison with exact 64-bit integer semantics. False: NaN involved.
bool CompareNumbers(const EValue& x, const EValue& y, int* out) {
  // One Double operand is enough to compare as floating point. Two integers never take this path,
  // so large values are not rounded before they are compared.
  if (x.cls == ValueClass::Double || y.cls == ValueClass::Double) {
    const long double a = AsLongDouble(x), b = AsLongDouble(y);
    if (std::isnan(a) || std::isnan(b)) return false;
    *out = a < b ? -1 : (a > b ? 1 : 0);
    return true;
  }
  // Mixed signedness is handled apart because a plain comparison would convert the signed side.
  // For -1 against 3u the sign test answers "less" at once, where a conversion would have made -1
  // the largest unsigned value.
  if (x.cls == ValueClass::Signed && y.cls == ValueClass::Signed) {
    *out = x.i < y.i ? -1 : (x.i > y.i ? 1 : 0);
  } else if (x.cls == ValueClass::Unsigned && y.cls == ValueClass::Unsigned) {
    *out = x.u < y.u ? -1 : (x.u > y.u ? 1 : 0);
  } else if (x.cls == ValueClass::Signed) {  // signed vs unsigned
    *out = x.i < 0 ? -1
                   : (static_cast<std::uint64_t>(x.i) < y.u
                          ? -1
                          : (static_cast<std::uint64_t>(x.i) > y.u ? 1 : 0));
  } else {
    *out = y.i < 0 ? 1
                   : (x.u < static_cast<std::uint64_t>(y.i)
                          ? -1
                          : (x.u > static_cast<std::uint64_t>(y.i) ? 1 : 0));
  }
  return true;
}

// Three-way comparison of two values of compatible classes; false when they do not compare.
bool CompareValues(const EValue& x, const EValue& y, bool orderOnly, int* out) {
  if (IsNumber(x.cls) && IsNumber(y.cls)) return CompareNumbers(x, y, out);
  if (x.cls == ValueClass::String && y.cls == ValueClass::String) {
    // Compares character by character without a locale, so 'Z' sorts before 'a'.
    const int c = x.s.compare(y.s);
    *out = c < 0 ? -1 : (c > 0 ? 1 : 0);
    return true;
  }
  if (!orderOnly && x.cls == ValueClass::Bool && y.cls == ValueClass::Bool) {
    *out = x.b == y.b ? 0 : 1;
    return true;
  }
  return false;
}

// Makes a cheap view of a property. A sequence is kept as a pointer to p, so p must outlive the
// result.
EValue FromProp(const PropValue& p) {
  EValue v;
  v.cls = p.cls;
  switch (p.cls) {
    case ValueClass::Bool:
      v.b = p.b;
      break;
    case ValueClass::Signed:
      v.i = p.i;
      break;
    case ValueClass::Unsigned:
      v.u = p.u;
      break;
    case ValueClass::Double:
      v.d = p.d;
      break;
    case ValueClass::String:
      v.s = p.s;
      break;
    case ValueClass::Sequence:
      v.seq = &p;
      break;
    default:
      break;
  }
  return v;
}

// Picks the narrowest class that holds r: Signed if it fits, else Unsigned, else a rounded Double.
// So 9223372036854775807 + 1 becomes an Unsigned 9223372036854775808, and one more than the
// largest unsigned value becomes a Double.
bool SetInteger(__int128 r, EValue* out) {
  if (r >= std::numeric_limits<std::int64_t>::min() &&
      r <= std::numeric_limits<std::int64_t>::max()) {
    out->cls = ValueClass::Signed;
    out->i = static_cast<std::int64_t>(r);
  } else if (r >= 0 && r <= static_cast<__int128>(std::numeric_limits<std::uint64_t>::max())) {
    out->cls = ValueClass::Unsigned;
    out->u = static_cast<std::uint64_t>(r);
  } else {
    out->cls = ValueClass::Double;
    out->d = static_cast<double>(r);
  }
  return true;
}

// Returns false when there is no usable result: an operand that is no number, a zero divisor, or
// NaN. An infinite result is let through.
bool Arithmetic(Op op, const EValue& x, const EValue& y, EValue* out) {
  if (!IsNumber(x.cls) || !IsNumber(y.cls)) return false;
  // Division is done in floating point even for two integers, so 7 / 2 is 3.5 and not 3.
  if (op == Op::Div || x.cls == ValueClass::Double || y.cls == ValueClass::Double) {
    const long double a = AsLongDouble(x), b = AsLongDouble(y);
    long double r = 0;
    switch (op) {
      case Op::Add:
        r = a + b;
        break;
      case Op::Sub:
        r = a - b;
        break;
      case Op::Mul:
        r = a * b;
        break;
      default:
        if (b == 0) return false;
        r = a / b;
        break;
    }
    out->cls = ValueClass::Double;
    out->d = static_cast<double>(r);
    return !std::isnan(out->d);
  }
  // Widening to 128 bits lets signed and unsigned operands mix, and a sum or difference of two
  // 64-bit values cannot overflow there.
  const __int128 a = x.cls == ValueClass::Signed ? __int128(x.i) : __int128(x.u);
  const __int128 b = y.cls == ValueClass::Signed ? __int128(y.i) : __int128(y.u);
  __int128 r = 0;
  switch (op) {
    case Op::Add:
      r = a + b;
      break;
    case Op::Sub:
      r = a - b;
      break;
    default:
      // Only a product can leave the signed 128-bit range, for instance the largest unsigned value
      // squared, which is close to 2^128. It is then recomputed as a rounded Double.
      if (__builtin_mul_overflow(a, b, &r)) {
        out->cls = ValueClass::Double;
        out->d = static_cast<double>(static_cast<long double>(a) * static_cast<long double>(b));
        return true;
      }
      break;
  }
  return SetInteger(r, out);
}

// Returns true when the node has a value for this offer and stores it in *out. On false *out may
// be half written, so callers must not read it. A missing property, mismatched classes and a
// division by zero end here alike, and they carry up through the enclosing operators.
bool Eval(const Node& n, const PropList& props, EValue* out) {
  switch (n.op) {
    case Op::Literal:
      *out = n.literal;
      return true;
    case Op::Prop: {
      const PropValue* p = FindProp(props, n.text);
      // A property of an unusable class counts as having no value, yet 'exist' still finds it.
      if (!p || p->cls == ValueClass::Other) return false;
      *out = FromProp(*p);
      return true;
    }
    case Op::Exist:
      out->cls = ValueClass::Bool;
      out->b = FindProp(props, n.text) != nullptr;
      return true;
    case Op::Not: {
      // No value stays no value under 'not': if price is missing, both price < 10 and not (price <
      // 10) fail to match the offer.
      if (!Eval(*n.a, props, out) || out->cls != ValueClass::Bool) return false;
      out->b = !out->b;
      return true;
    }
    case Op::Neg: {
      EValue x;
      if (!Eval(*n.a, props, &x)) return false;
      EValue zero;
      zero.cls = ValueClass::Signed;
      // Computed as 0 - x, so the widening rules of Arithmetic apply; negating an Unsigned value
      // gives a Signed or Double result.
      return Arithmetic(Op::Sub, zero, x, out);
    }
    case Op::And:
    case Op::Or: {
      // The left side must have a value even if the right side could settle the result. With x
      // missing, x == 1 or TRUE has no value, while TRUE or x == 1 is true because the right side
      // is not evaluated.
      if (!Eval(*n.a, props, out) || out->cls != ValueClass::Bool) return false;
      if (out->b == (n.op == Op::Or)) return true;  // short circuit
      // Here the left side left the outcome open, so the result is simply that of the right side.
      return Eval(*n.b, props, out) && out->cls == ValueClass::Bool;
    }
    case Op::Eq:
    case Op::Ne:
    case Op::Lt:
    case Op::Le:
    case Op::Gt:
    case Op::Ge: {
      EValue x, y;
      if (!Eval(*n.a, props, &x) || !Eval(*n.b, props, &y)) return false;
      int c = 0;
      // Only == and != accept booleans; for the other operators orderOnly is true.
      if (!CompareValues(x, y, n.op != Op::Eq && n.op != Op::Ne, &c)) return false;
      out->cls = ValueClass::Bool;
      switch (n.op) {
        case Op::Eq:
          out->b = c == 0;
          break;
        case Op::Ne:
          out->b = c != 0;
          break;
        case Op::Lt:
          out->b = c < 0;
          break;
        case Op::Le:
          out->b = c <= 0;
          break;
        case Op::Gt:
          out->b = c > 0;
          break;
        default:
          out->b = c >= 0;
          break;
      }
      return true;
    }
    case Op::Add:
    case Op::Sub:
    case Op::Mul:
    case Op::Div: {
      EValue x, y;
      if (!Eval(*n.a, props, &x) || !Eval(*n.b, props, &y)) return false;
      return Arithmetic(n.op, x, y, out);
    }
    case Op::Twiddle: {
      EValue x, y;
      if (!Eval(*n.a, props, &x) || !Eval(*n.b, props, &y)) return false;
      if (x.cls != ValueClass::String || y.cls != ValueClass::String) return false;
      out->cls = ValueClass::Bool;
      // The left operand is looked for inside the right one: 'ab' ~ 'cabd' is true and the reverse
      // is false. An empty left operand is found in any string.
      out->b = y.s.find(x.s) != std::string_view::npos;
      return true;
    }
    case Op::In: {
      EValue x;
      if (!Eval(*n.a, props, &x)) return false;
      // The right child is not evaluated, only its name is used; Combine makes sure that it is a
      // Prop node.
      const PropValue* p = FindProp(props, n.b->text);
      if (!p || p->cls != ValueClass::Sequence || p->element == ValueClass::Other) return false;
      out->cls = ValueClass::Bool;
      out->b = false;
      if (!p->items) return true;  // an empty sequence holds nothing
      const std::vector<PropValue>& items = *p->items;
      for (const auto& item : items) {
        int c = 0;
        if (CompareValues(x, FromProp(item), false, &c) && c == 0) {
          out->b = true;
          break;
        }
      }
      // An element of another class never matches; a mismatch of classes is no match.
      if (!out->b && !items.empty()) {
        int c = 0;
        // When nothing matched, comparing with the first element separates "not in the sequence"
        // from "of an incomparable class". A number looked up in a string sequence thus has no
        // value, and putting 'not' in front does not turn it into a match.
        if (!CompareValues(x, FromProp(items.front()), false, &c)) return false;
      }
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Compilation from the ETCL tree

// The texts are lexed and their syntax checked here before the ETCL parser sees them:
//  - the ETCL parser keeps integer literals in 32 bits; the exact values are read here;
//  - its lexer silently skips characters outside the language and unterminated quotes;
//  - it leaks the partial tree of a text it cannot parse, so a malformed text never reaches it.
// Anything refused here raises CompileError.
struct IntToken {
  // The value is meaningless once overflow is set, since it has wrapped.
  std::uint64_t value = 0;
  bool overflow = false;
};

constexpr size_t kMaxTextLength = 16384;  // bytes of one constraint or preference text
// Chains such as a + b + c deepen the tree without any parentheses, and Eval and FixStringViews
// recurse once per level. The End token counts too, leaving room for 4095 real ones.
constexpr size_t kMaxTokens = 4096;       // bounds the depth of the expression tree

enum class Tok : std::uint8_t { Ident, Int, Float, String, Op, Keyword, End };

// The text is a view, mostly into the lexed input, so that input must outlive the tokens. String
// tokens keep their quotes.
struct Token {
  Tok kind;
  std::string_view text;
};

// Matching is case-sensitive, so True is an ordinary identifier. A word listed here cannot name a
// property, even where the grammar has no use for it.
bool IsKeyword(std::string_view w) {
  static constexpr std::string_view kKeywords[] = {"and",   "or",     "not",    "in",  "exist",
                                                   "TRUE",  "FALSE",  "min",    "max", "with",
                                                   "first", "random", "default"};
  for (auto k : kKeywords) {
    if (k == w) return true;
  }
  return false;
}

// Splits the text into tokens closed by one End token, and appends one entry to *ints for each Int
// token, in text order. CCompiler depends on that pairing.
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
        if (text[i] == '\\') {
          if (i + 1 >= text.size() || (text[i + 1] != '\'' && text[i + 1] != '\\'))
            throw CompileError("unknown escape in string literal");
          ++i;
        }
        ++i;
      }
      if (i >= text.size()) throw CompileError("unterminated string literal");
      ++i;
      out.push_back({Tok::String, text.substr(begin, i - begin)});
    } else if (isLetter(c)) {
      while (i < text.size() && isIdent(text[i])) ++i;
      const std::string_view word = text.substr(begin, i - begin);
      out.push_back({IsKeyword(word) ? Tok::Keyword : Tok::Ident, word});
    } else if (isDigit(c) || (c == '.' && i + 1 < text.size() && isDigit(text[i + 1]))) {
      IntToken tok;
      while (i < text.size() && isDigit(text[i])) {
        const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
        // Tests before multiplying whether value * 10 + digit would pass the 64-bit limit. After
        // 1844674407370955161 a digit 5 still fits, giving 18446744073709551615, while a 6 sets
        // the flag. The flag is not cleared by later digits.
        if (tok.value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
          tok.overflow = true;
        tok.value = tok.value * 10 + digit;
        ++i;
      }
      // A dot belongs to the number only when a digit follows. The digits gathered in tok are
      // dropped for a Float, so only whole numbers reach ints.
      if (i + 1 < text.size() && text[i] == '.' && isDigit(text[i + 1])) {
        ++i;
        while (i < text.size() && isDigit(text[i])) ++i;
        out.push_back({Tok::Float, text.substr(begin, i - begin)});
      } else {
        ints->push_back(tok);
        out.push_back({Tok::Int, text.substr(begin, i - begin)});
      }
      // Refuses forms such as 1e5, 12abc, 1.2.3 and a trailing "1.", which would otherwise split
      // into several tokens.
      if (i < text.size() && (isLetter(text[i]) || text[i] == '_' || text[i] == '.'))
        throw CompileError("malformed number");
    } else {
      bool matched = false;
      // The longer operators are tried first, or "<=" would be read as "<" and a stray "=". A
      // single "=" or "!" is in neither table and is refused.
      for (auto op : kTwoCharOps) {
        if (text.substr(i, 2) == op) {
          out.push_back({Tok::Op, op});
          i += 2;
          matched = true;
          break;
        }
      }
      if (!matched) {
        if (kOneCharOps.find(c) == std::string_view::npos)
          throw CompileError(std::string("unexpected character '") + c + "'");
        out.push_back({Tok::Op, text.substr(i, 1)});
        ++i;
      }
    }
  }
  // The closing End token lets the syntax check look at the current token without testing for the
  // end of the vector.
  out.push_back({Tok::End, {}});
  return out;
}

// Recursive descent over the tokens: accepts exactly the constraint and preference grammar
// (a subset of what the ETCL parser accepts). Precedence from low to high: or, and,
// comparisons (not chained), in, ~, + -, * /, not and unary signs.
class CSyntaxCheck {
 public:
  // Only a reference is kept, so the vector must outlive the checker. One object checks one text,
  // since the position is never reset.
  explicit CSyntaxCheck(const std::vector<Token>& tokens) : mTokens(tokens) {}

  void Constraint() {
    Or();
    // Catches whatever the grammar left over, such as the second "<" in a < b < c.
    Expect(Tok::End);
  }

  void Preference() {
    if (Word("first") || Word("random")) {
      Expect(Tok::End);
      return;
    }
    if (!Word("min") && !Word("max") && !Word("with"))
      throw CompileError("a preference starts with min, max, with, first or random");
    Constraint();
  }

 private:
  const Token& Peek() const { return mTokens[mPos]; }
  bool Is(Tok kind, std::string_view text) const {
    return Peek().kind == kind && Peek().text == text;
  }
  // Like OpIs, consumes the token only on a match, so alternatives can be tried one after another
  // without backing up.
  bool Word(std::string_view w) {
    if (!Is(Tok::Keyword, w)) return false;
    ++mPos;
    return true;
  }
  bool OpIs(std::string_view op) {
    if (!Is(Tok::Op, op)) return false;
    ++mPos;
    return true;
  }
  void Expect(Tok kind) {
    if (Peek().kind != kind)
      throw CompileError("syntax error near '" + std::string(Peek().text) + "'");
    ++mPos;
  }
  void Enter() {
    // The outermost Or already counts as one level, so 63 nested parentheses pass and the 64th is
    // refused. This bounds the recursion of the checker itself.
    if (++mDepth > kMaxDepth) throw CompileError("expression nested too deeply");
  }

  void Or() {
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
    if (OpIs("==") || OpIs("!=") || OpIs("<") || OpIs("<=") || OpIs(">") || OpIs(">=")) In();
  }
  void In() {
    Twiddle();
    // Only a bare property name may follow 'in', which Eval relies on when it looks the sequence
    // up by name.
    if (Word("in")) Expect(Tok::Ident);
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
      Primary();
      return;
    }
    if (OpIs("-") || OpIs("+")) {
      // A sign is accepted before a number literal but not before a name or a parenthesis: -5
      // passes, -price does not.
      if (Peek().kind != Tok::Int && Peek().kind != Tok::Float)
        throw CompileError("a sign must precede a number");
      ++mPos;
      return;
    }
    Primary();
  }
  void Primary() {
    // Taken before the attempts below. None of them moves on unless it matches, so t is still the
    // current token when the last tests read it.
    const Token& t = Peek();
    if (OpIs("(")) {
      Or();
      if (!OpIs(")")) throw CompileError("missing ')'");
      return;
    }
    if (Word("exist")) {
      Expect(Tok::Ident);
      return;
    }
    if (Word("TRUE") || Word("FALSE")) return;
    if (t.kind == Tok::Ident || t.kind == Tok::Int || t.kind == Tok::Float ||
        t.kind == Tok::String) {
      ++mPos;
      return;
    }
    throw CompileError(t.kind == Tok::End ? "unexpected end of text"
                                          : "syntax error near '" + std::string(t.text) + "'");
  }

  static constexpr int kMaxDepth = 64;  // nesting of parentheses
  const std::vector<Token>& mTokens;
  size_t mPos = 0;
  int mDepth = 0;
};

// Gives access to the parser's tree. The ETCL parser serialises itself with a global lock.
class CParser : public ETCL_Interpreter {
 public:
  // The tree stays with the interpreter, so the pointer is good only while the CParser lives. Null
  // means that the text did not parse.
  ETCL_Constraint* Parse(const char* text) { return build_tree(text) == 0 ? root_ : nullptr; }
};

// Exposes a literal's stored class (the accessors convert, they do not tell).
class CLiteralAccess : public ETCL_Literal_Constraint {
 public:
  static bool IsString(const ETCL_Literal_Constraint& l) {
    return l.expr_type() == ACE_ETCL_STRING;
  }
  static bool IsDouble(const ETCL_Literal_Constraint& l) {
    return l.expr_type() == ACE_ETCL_DOUBLE;
  }
  static bool IsBoolean(const ETCL_Literal_Constraint& l) {
    return l.expr_type() == ACE_ETCL_BOOLEAN;
  }
  static bool IsInteger(const ETCL_Literal_Constraint& l) {
    const auto t = l.expr_type();
    return t == ACE_ETCL_SIGNED || t == ACE_ETCL_UNSIGNED || t == ACE_ETCL_INTEGER;
  }
};

const char* OpText(Op op) {
  switch (op) {
    case Op::And:
      return "and";
    case Op::Or:
      return "or";
    case Op::Not:
      return "not";
    case Op::Eq:
      return "==";
    case Op::Ne:
      return "!=";
    case Op::Lt:
      return "<";
    case Op::Le:
      return "<=";
    case Op::Gt:
      return ">";
    case Op::Ge:
      return ">=";
    case Op::Add:
      return "+";
    case Op::Sub:
      return "-";
    case Op::Mul:
      return "*";
    case Op::Div:
      return "/";
    case Op::Twiddle:
      return "~";
    case Op::In:
      return "in";
    case Op::Neg:
      return "unary -";
    default:
      return "?";
  }
}

// Rewrites the ETCL tree from the leaves up. Each visit either returns 0 with the new node in
// mResult, or returns -1 with the reason in mError. A parent must Take a child's result before
// visiting the next child, which would overwrite it.
class CCompiler : public ETCL_Constraint_Visitor {
 public:
  CCompiler(const TypeInfo* type, std::vector<IntToken> ints)
      : mType(type), mInts(std::move(ints)) {}

  std::unique_ptr<Node> Take() { return std::move(mResult); }
  const std::string& Error() const { return mError; }
  // False after a successful walk means that the parser's integer literals did not line up with
  // those of Lex, so the values may sit in the wrong places.
  bool AllIntegersUsed() const { return mNextInt == mInts.size(); }

  int visit_literal(ETCL_Literal_Constraint* lit) override {
    auto n = std::make_unique<Node>();
    n->op = Op::Literal;
    if (CLiteralAccess::IsString(*lit)) {
      n->type = SType::String;
      // The view in literal.s is left unset here; FixStringViews points it at this text once the
      // tree is finished.
      n->text = static_cast<const char*>(*lit);
      n->literal.cls = ValueClass::String;
    } else if (CLiteralAccess::IsBoolean(*lit)) {
      n->type = SType::Bool;
      n->literal.cls = ValueClass::Bool;
      n->literal.b = static_cast<ACE_CDR::Boolean>(*lit);
    } else if (CLiteralAccess::IsDouble(*lit)) {
      n->type = SType::Num;
      n->literal.cls = ValueClass::Double;
      n->literal.d = static_cast<ACE_CDR::Double>(*lit);
    } else if (CLiteralAccess::IsInteger(*lit)) {
      if (mNextInt >= mInts.size()) return Fail("unreadable integer literal");
      // The exact value comes from Lex and the parser's own number is ignored. This holds only
      // while literals are visited in text order.
      const IntToken tok = mInts[mNextInt++];
      if (tok.overflow) return Fail("integer literal out of range");
      n->type = SType::Num;
      // Values up to 9223372036854775807 become Signed and larger ones Unsigned, the same
      // preference as in SetInteger.
      if (tok.value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        n->literal.cls = ValueClass::Signed;
        n->literal.i = static_cast<std::int64_t>(tok.value);
      } else {
        n->literal.cls = ValueClass::Unsigned;
        n->literal.u = tok.value;
      }
    } else {
      return Fail("unsupported literal");
    }
    mResult = std::move(n);
    return 0;
  }

  int visit_identifier(ETCL_Identifier* ident) override { return MakeProp(ident->value()); }

  int visit_component(ETCL_Component* comp) override {
    // A plain name may arrive wrapped in a component node; one with a further component behind it
    // is a dotted path and is refused.
    if (comp->component() || !comp->identifier())
      return Fail("component expressions are not part of the language");
    return MakeProp(comp->identifier()->value());
  }

  // The name is not looked up in the type, so asking about an undeclared property is allowed.
  int visit_exist(ETCL_Exist* e) override {
    const char* name = PropertyName(e->component());
    if (!name) return Fail("'exist' needs a property name");
    auto n = std::make_unique<Node>();
    n->op = Op::Exist;
    n->type = SType::Bool;
    n->text = name;
    mResult = std::move(n);
    return 0;
  }

  int visit_unary_expr(ETCL_Unary_Expr* u) override {
    // Returns without a message because the failing child has already recorded one.
    if (!u->subexpr() || u->subexpr()->accept(this) != 0) return -1;
    auto sub = Take();
    auto n = std::make_unique<Node>();
    switch (u->type()) {
      case ETCL_NOT:
        if (sub->type != SType::Bool && sub->type != SType::Dyn)
          return Fail("'not' needs a boolean operand");
        n->op = Op::Not;
        n->type = SType::Bool;
        break;
      case ETCL_MINUS:
        if (sub->type != SType::Num && sub->type != SType::Dyn)
          return Fail("unary '-' needs a number");
        // A signed literal is folded at once. Besides saving work, this is the only way to accept
        // -9223372036854775808, whose digits alone exceed the signed range.
        if (sub->op == Op::Literal) return NegateLiteral(std::move(sub));
        n->op = Op::Neg;
        n->type = SType::Num;
        break;
      case ETCL_PLUS:
        if (sub->type != SType::Num && sub->type != SType::Dyn)
          return Fail("unary '+' needs a number");
        mResult = std::move(sub);
        return 0;
      default:
        return Fail("unsupported unary operator");
    }
    n->a = std::move(sub);
    mResult = std::move(n);
    return 0;
  }

  int visit_binary_expr(ETCL_Binary_Expr* bin) override {
    Op op;
    switch (bin->type()) {
      case ETCL_AND:
        op = Op::And;
        break;
      case ETCL_OR:
        op = Op::Or;
        break;
      case ETCL_EQ:
        op = Op::Eq;
        break;
      case ETCL_NE:
        op = Op::Ne;
        break;
      case ETCL_LT:
        op = Op::Lt;
        break;
      case ETCL_LE:
        op = Op::Le;
        break;
      case ETCL_GT:
        op = Op::Gt;
        break;
      case ETCL_GE:
        op = Op::Ge;
        break;
      case ETCL_PLUS:
        op = Op::Add;
        break;
      case ETCL_MINUS:
        op = Op::Sub;
        break;
      case ETCL_MULT:
        op = Op::Mul;
        break;
      case ETCL_DIV:
        op = Op::Div;
        break;
      case ETCL_TWIDDLE:
        op = Op::Twiddle;
        break;
      case ETCL_IN:
        op = Op::In;
        break;
      default:
        return Fail("unsupported operator");
    }
    // The left side must be visited before the right, as integer literals are taken from mInts in
    // text order. Swapped, 1 < 2 would compile as 2 < 1.
    if (!bin->lhs() || bin->lhs()->accept(this) != 0) return -1;
    auto lhs = Take();
    if (!bin->rhs() || bin->rhs()->accept(this) != 0) return -1;
    auto rhs = Take();
    return Combine(op, std::move(lhs), std::move(rhs));
  }

  int visit_preference(ETCL_Preference*) override {
    return Fail("a preference is not a constraint");
  }
  int visit_union_value(ETCL_Union_Value*) override { return Unsupported(); }
  int visit_union_pos(ETCL_Union_Pos*) override { return Unsupported(); }
  int visit_component_pos(ETCL_Component_Pos*) override { return Unsupported(); }
  int visit_component_assoc(ETCL_Component_Assoc*) override { return Unsupported(); }
  int visit_component_array(ETCL_Component_Array*) override { return Unsupported(); }
  int visit_special(ETCL_Special*) override { return Unsupported(); }
  int visit_dot(ETCL_Dot*) override { return Unsupported(); }
  int visit_eval(ETCL_Eval*) override { return Unsupported(); }
  int visit_default(ETCL_Default*) override { return Unsupported(); }

 private:
  int Fail(std::string message) {
    // Keeps the first message, which names the innermost cause, when outer levels fail as well.
    if (mError.empty()) mError = std::move(message);
    return -1;
  }
  int Unsupported() { return Fail("component and union expressions are not part of the language"); }

  // Returns null for anything but a plain name; a null argument also ends there, since
  // dynamic_cast passes null through.
  static const char* PropertyName(ETCL_Constraint* c) {
    if (auto* id = dynamic_cast<ETCL_Identifier*>(c)) return id->value();
    if (auto* comp = dynamic_cast<ETCL_Component*>(c)) {
      if (!comp->component() && comp->identifier()) return comp->identifier()->value();
    }
    return nullptr;
  }

  int MakeProp(const char* name) {
    auto n = std::make_unique<Node>();
    n->op = Op::Prop;
    n->text = name;
    // Without a type, or for a name it does not declare, the property becomes Dyn: the operators
    // accept it now and Eval checks its class for each offer.
    const PropDef* def = mType ? mType->find(name) : nullptr;
    if (!def) {
      n->type = SType::Dyn;
    } else {
      switch (def->cls) {
        case ValueClass::Bool:
          n->type = SType::Bool;
          break;
        case ValueClass::Signed:
        case ValueClass::Unsigned:
        case ValueClass::Double:
          n->type = SType::Num;
          break;
        case ValueClass::String:
          n->type = SType::String;
          break;
        case ValueClass::Sequence:
          n->type = SType::Seq;
          n->element = def->element;
          break;
        default:
          return Fail("property '" + n->text + "' has a type the constraint language cannot use");
      }
    }
    mResult = std::move(n);
    return 0;
  }

  int NegateLiteral(std::unique_ptr<Node> lit) {
    EValue& v = lit->literal;
    if (v.cls == ValueClass::Double) {
      v.d = -v.d;
    } else if (v.cls == ValueClass::Signed) {
      // Cannot overflow, because a literal read from digits is never negative.
      v.i = -v.i;
    } else if (v.u == static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      v.cls = ValueClass::Signed;
      v.i = std::numeric_limits<std::int64_t>::min();
    } else {
      return Fail("integer literal out of range");
    }
    mResult = std::move(lit);
    return 0;
  }

  // Dyn passes every compile-time check, since its class is settled only during evaluation.
  static bool Fits(SType t, SType want) { return t == want || t == SType::Dyn; }

  // Checks the operand types and joins both sides under one node. What passes here can still lack
  // a value for a given offer, so Eval repeats the class checks on the real values.
  int Combine(Op op, std::unique_ptr<Node> lhs, std::unique_ptr<Node> rhs) {
    const SType l = lhs->type, r = rhs->type;
    auto n = std::make_unique<Node>();
    n->op = op;
    const std::string what = std::string("operator '") + OpText(op) + "'";
    switch (op) {
      case Op::And:
      case Op::Or:
        if (!Fits(l, SType::Bool) || !Fits(r, SType::Bool))
          return Fail(what + " needs boolean operands");
        n->type = SType::Bool;
        break;
      case Op::Eq:
      case Op::Ne:
        if (l == SType::Seq || r == SType::Seq) return Fail(what + " cannot compare a sequence");
        // The number classes all share SType::Num, so an integer property may be compared with a
        // floating-point literal.
        if (l != SType::Dyn && r != SType::Dyn && l != r)
          return Fail(what + " compares values of different types");
        n->type = SType::Bool;
        break;
      case Op::Lt:
      case Op::Le:
      case Op::Gt:
      case Op::Ge:
        if (l == SType::Seq || r == SType::Seq || l == SType::Bool || r == SType::Bool)
          return Fail(what + " needs numbers or strings");
        if (l != SType::Dyn && r != SType::Dyn && l != r)
          return Fail(what + " compares values of different types");
        n->type = SType::Bool;
        break;
      case Op::Add:
      case Op::Sub:
      case Op::Mul:
      case Op::Div:
        if (!Fits(l, SType::Num) || !Fits(r, SType::Num)) return Fail(what + " needs numbers");
        // Catches only a literal zero, including 0.0 and a negated zero. A divisor that comes out
        // as zero for one offer makes Arithmetic fail for that offer alone.
        if (op == Op::Div && rhs->op == Op::Literal) {
          const EValue& v = rhs->literal;
          if ((v.cls == ValueClass::Signed && v.i == 0) ||
              (v.cls == ValueClass::Unsigned && v.u == 0) ||
              (v.cls == ValueClass::Double && v.d == 0))
            return Fail("division by zero");
        }
        n->type = SType::Num;
        break;
      case Op::Twiddle:
        if (!Fits(l, SType::String) || !Fits(r, SType::String))
          return Fail(what + " needs strings");
        n->type = SType::Bool;
        break;
      case Op::In: {
        // Eval reads only the name of this node, so another kind of expression would be looked up
        // as a property by mistake.
        if (rhs->op != Op::Prop) return Fail("the right operand of 'in' must be a property");
        if (l == SType::Seq) return Fail("the left operand of 'in' cannot be a sequence");
        if (r != SType::Seq && r != SType::Dyn)
          return Fail("the right operand of 'in' must be a sequence");
        // Both sides are known here, so a search that could never match is refused at once. With
        // either side Dyn the question is left to Eval.
        if (r == SType::Seq && l != SType::Dyn) {
          const ValueClass e = rhs->element;
          const bool ok = (l == SType::Num && IsNumber(e)) ||
                          (l == SType::String && e == ValueClass::String) ||
                          (l == SType::Bool && e == ValueClass::Bool);
          if (!ok) return Fail("'in' looks for a value of another type than the sequence holds");
        }
        n->type = SType::Bool;
        break;
      }
      default:
        return Fail("unsupported operator");
    }
    // Sequence properties are only usable on the right of 'in'.
    if (op != Op::In && (l == SType::Seq || r == SType::Seq))
      return Fail(what + " cannot use a sequence");
    n->a = std::move(lhs);
    n->b = std::move(rhs);
    mResult = std::move(n);
    return 0;
  }

  const TypeInfo* mType;
  std::vector<IntToken> mInts;
  size_t mNextInt = 0;
  std::unique_ptr<Node> mResult;
  std::string mError;
};

bool IsBlank(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

// Finds `prop == 'text'` among the top-level conjuncts of n.
bool FindIndexHint(const Node& n, std::string* prop, std::string* value) {
  // Descends through 'and' only: each conjunct must hold for a match, so the equality may narrow
  // the candidates. Under 'or' or 'not' it would wrongly exclude offers. The leftmost hit wins, so
  // a == 'x' and b == 'y' yields a and x.
  if (n.op == Op::And) return FindIndexHint(*n.a, prop, value) || FindIndexHint(*n.b, prop, value);
  if (n.op != Op::Eq) return false;
  const Node* p = n.a.get();
  const Node* l = n.b.get();
  // Lets 'x' == a serve as well as a == 'x'.
  if (p->op != Op::Prop) std::swap(p, l);
  if (p->op != Op::Prop || l->op != Op::Literal || l->literal.cls != ValueClass::String)
    return false;
  *prop = p->text;
  *value = l->text;
  return true;
}

// String literals hold their text in the node; point the evaluator's view at it.
void FixStringViews(Node& n) {
  if (n.op == Op::Literal && n.literal.cls == ValueClass::String) n.literal.s = n.text;
  if (n.a) FixStringViews(*n.a);
  if (n.b) FixStringViews(*n.b);
}

}  // namespace

// Defined after Node, because destroying the tree needs the complete type.
CExpression::~CExpression() = default;

std::shared_ptr<const CExpression> CExpression::Compile(std::string_view text, const TypeInfo* type,
                                                        bool preference) {
  std::shared_ptr<CExpression> expr(new CExpression());
  // The ETCL parser gets a C string and would stop at a NUL, seeing less than Lex has checked.
  if (text.find('\0') != std::string_view::npos) throw CompileError("text holds a NUL character");
  // A blank text yields no tree: as a constraint it matches every offer, as a preference it means
  // first.
  if (IsBlank(text)) {
    expr->mKind = preference ? Kind::First : Kind::Constraint;
    return expr;
  }
  if (text.size() > kMaxTextLength) throw CompileError("text too long");
  std::vector<IntToken> ints;
  {
    const std::vector<Token> tokens = Lex(text, &ints);
    if (tokens.size() > kMaxTokens) throw CompileError("expression too long");
    CSyntaxCheck check(tokens);
    if (preference)
      check.Preference();
    else
      check.Constraint();
  }
  // A string_view need not end in a NUL, while the parser needs a C string, hence the copy.
  const std::string owned(text);
  // Must stay in scope until the compiler has walked the tree below.
  CParser parser;
  ETCL_Constraint* root = parser.Parse(owned.c_str());
  if (!root) throw CompileError("syntax error");

  ETCL_Constraint* body = root;
  if (auto* pref = dynamic_cast<ETCL_Preference*>(root)) {
    if (!preference) throw CompileError("a preference is not a constraint");
    switch (pref->type()) {
      case ETCL_FIRST:
        expr->mKind = Kind::First;
        break;
      case ETCL_RANDOM:
        expr->mKind = Kind::Random;
        break;
      case ETCL_MIN:
        expr->mKind = Kind::Min;
        break;
      case ETCL_MAX:
        expr->mKind = Kind::Max;
        break;
      case ETCL_WITH:
        expr->mKind = Kind::With;
        break;
      default:
        throw CompileError("unknown preference");
    }
    body = pref->subexpr();
    // first and random must come without an expression, and min, max and with must have one; the
    // comparison catches both mismatches.
    if ((expr->mKind == Kind::First || expr->mKind == Kind::Random) != (body == nullptr))
      throw CompileError("malformed preference");
    if (!body) return expr;
  } else if (preference) {
    throw CompileError("a preference starts with min, max, with, first or random");
  }

  CCompiler compiler(type, std::move(ints));
  // The checked types come from the offer type, so the same text may compile for one type and fail
  // for another.
  if (body->accept(&compiler) != 0)
    throw CompileError(compiler.Error().empty() ? "unusable expression" : compiler.Error());
  if (!compiler.AllIntegersUsed()) throw CompileError("unreadable integer literal");
  expr->mRoot = compiler.Take();
  // A Dyn root is let through, so the callers below check the class of the result again for each
  // offer.
  const SType t = expr->mRoot->type;
  switch (expr->mKind) {
    case Kind::Constraint:
    case Kind::With:
      if (t != SType::Bool && t != SType::Dyn) throw CompileError("the expression is not boolean");
      break;
    default:
      // Only min and max get here, as first and random have already returned without a tree.
      if (t != SType::Num && t != SType::Dyn)
        throw CompileError("min and max need a numeric expression");
      break;
  }
  FixStringViews(*expr->mRoot);
  if (expr->mKind == Kind::Constraint)
    FindIndexHint(*expr->mRoot, &expr->mIndexProp, &expr->mIndexValue);
  return expr;
}

// An offer for which the expression has no value does not match, just like one for which it is
// false.
bool CExpression::Matches(const PropList& props) const {
  if (!mRoot) return true;
  EValue v;
  return Eval(*mRoot, props, &v) && v.cls == ValueClass::Bool && v.b;
}

// Keeps three outcomes apart: 1 for true, 0 for false, and -1 when there is no boolean value or no
// expression at all.
int CExpression::WithValue(const PropList& props) const {
  if (!mRoot) return -1;
  EValue v;
  if (!Eval(*mRoot, props, &v) || v.cls != ValueClass::Bool) return -1;
  return v.b ? 1 : 0;
}

// On false *key must not be used. NaN is refused because it has no place in an ordering and would
// break a sort on the keys.
bool CExpression::NumericKey(const PropList& props, long double* key) const {
  if (!mRoot) return false;
  EValue v;
  if (!Eval(*mRoot, props, &v) || !IsNumber(v.cls)) return false;
  *key = AsLongDouble(v);
  return !std::isnan(*key);
}

}  // namespace Trader::detail
