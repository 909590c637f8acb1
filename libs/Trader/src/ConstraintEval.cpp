// Evaluation of a compiled expression over one offer's decoded properties.
#include "Constraint.h"
#include "ConstraintTree.h"

#include <cmath>
#include <limits>

namespace Trader::detail {
namespace {

// Expects a numeric value; anything not signed or unsigned is read as a double, so callers check
// IsNumber first.
long double AsLongDouble(const EValue& v) {
  switch (v.cls) {
    case tValueClass::kSigned:
      return static_cast<long double>(v.i);
    case tValueClass::kUnsigned:
      return static_cast<long double>(v.u);
    default:
      return v.d;
  }
}

// Three-way numeric comparison with exact 64-bit integer semantics. False: NaN involved.
// -1, 0 or 1 as a is less than, equal to or greater than b.
template <class T>
int ThreeWay(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

// Uses floating point only if one side is a double; two integers are compared as integers, so
// large neighbouring values stay distinct.
bool CompareNumbers(const EValue& x, const EValue& y, int* out) {
  if (x.cls == tValueClass::kDouble || y.cls == tValueClass::kDouble) {
    const long double a = AsLongDouble(x), b = AsLongDouble(y);
    // ThreeWay finds NaN neither less nor greater and would report it as equal, so it is ruled out
    // first.
    if (std::isnan(a) || std::isnan(b)) return false;
    *out = ThreeWay(a, b);
    return true;
  }
  // For mixed signs a negative value is smaller without further comparison. Casting -1 to unsigned
  // would make it 18446744073709551615 and reverse the result.
  if (x.cls == tValueClass::kSigned && y.cls == tValueClass::kSigned) {
    *out = ThreeWay(x.i, y.i);
  } else if (x.cls == tValueClass::kUnsigned && y.cls == tValueClass::kUnsigned) {
    *out = ThreeWay(x.u, y.u);
  } else if (x.cls == tValueClass::kSigned) {  // signed vs unsigned
    *out = x.i < 0 ? -1 : ThreeWay(static_cast<std::uint64_t>(x.i), y.u);
  } else {
    *out = y.i < 0 ? 1 : ThreeWay(x.u, static_cast<std::uint64_t>(y.i));
  }
  return true;
}

// Three-way comparison of two values of compatible classes; false when they do not compare.
bool CompareValues(const EValue& x, const EValue& y, bool orderOnly, int* out) {
  if (IsNumber(x.cls) && IsNumber(y.cls)) return CompareNumbers(x, y, out);
  if (x.cls == tValueClass::kString && y.cls == tValueClass::kString) {
    *out = ThreeWay(x.s.compare(y.s), 0);
    return true;
  }
  // Booleans have equality only: 1 here means different, not greater, so ordering operators pass
  // orderOnly and get false.
  if (!orderOnly && x.cls == tValueClass::kBool && y.cls == tValueClass::kBool) {
    *out = x.b == y.b ? 0 : 1;
    return true;
  }
  return false;
}

// Converts a property into the evaluator's value. A sequence is held as a pointer to p, so the
// result must not outlive the offer's properties.
EValue FromProp(const PropValue& p) {
  EValue v;
  v.cls = p.cls;
  switch (p.cls) {
    case tValueClass::kBool:
      v.b = p.b;
      break;
    case tValueClass::kSigned:
      v.i = p.i;
      break;
    case tValueClass::kUnsigned:
      v.u = p.u;
      break;
    case tValueClass::kDouble:
      v.d = p.d;
      break;
    case tValueClass::kString:
      v.s = p.s;
      break;
    case tValueClass::kSequence:
      v.seq = &p;
      break;
    default:
      break;
  }
  return v;
}

// Stores an integer result in the narrowest fitting class, trying signed, then unsigned, then
// double. 9223372036854775808 becomes unsigned, and 18446744073709551616 becomes a double, which
// may lose low digits.
bool SetInteger(__int128 r, EValue* out) {
  if (r >= std::numeric_limits<std::int64_t>::min() &&
      r <= std::numeric_limits<std::int64_t>::max()) {
    out->cls = tValueClass::kSigned;
    out->i = static_cast<std::int64_t>(r);
  } else if (r >= 0 && r <= static_cast<__int128>(std::numeric_limits<std::uint64_t>::max())) {
    out->cls = tValueClass::kUnsigned;
    out->u = static_cast<std::uint64_t>(r);
  } else {
    out->cls = tValueClass::kDouble;
    out->d = static_cast<double>(r);
  }
  return true;
}

// Returns false when there is no usable number: a non-numeric operand, division by zero or a NaN
// result.
bool Arithmetic(tOp op, const EValue& x, const EValue& y, EValue* out) {
  if (!IsNumber(x.cls) || !IsNumber(y.cls)) return false;
  // Division is done in floating point even for two integers, so 7 / 2 is 3.5.
  if (op == tOp::kDiv || x.cls == tValueClass::kDouble || y.cls == tValueClass::kDouble) {
    const long double a = AsLongDouble(x), b = AsLongDouble(y);
    long double r = 0;
    switch (op) {
      case tOp::kAdd:
        r = a + b;
        break;
      case tOp::kSub:
        r = a - b;
        break;
      case tOp::kMul:
        r = a * b;
        break;
      default:
        if (b == 0) return false;
        r = a / b;
        break;
    }
    out->cls = tValueClass::kDouble;
    out->d = static_cast<double>(r);
    return !std::isnan(out->d);
  }
  // Any 64-bit operand fits in 128 bits, and so does the sum or difference of two, so no overflow
  // check is needed for those.
  const __int128 a = x.cls == tValueClass::kSigned ? __int128(x.i) : __int128(x.u);
  const __int128 b = y.cls == tValueClass::kSigned ? __int128(y.i) : __int128(y.u);
  __int128 r = 0;
  switch (op) {
    case tOp::kAdd:
      r = a + b;
      break;
    case tOp::kSub:
      r = a - b;
      break;
    default:
      // A product can exceed even 128 signed bits: 18446744073709551615 squared is about 3.4e38,
      // above the limit of about 1.7e38. It then falls back to an approximate double.
      if (__builtin_mul_overflow(a, b, &r)) {
        out->cls = tValueClass::kDouble;
        out->d = static_cast<double>(static_cast<long double>(a) * static_cast<long double>(b));
        return true;
      }
      break;
  }
  return SetInteger(r, out);
}

// Computes n into *out. False means the expression cannot be evaluated for this offer, which
// differs from a boolean false; *out is then not meaningful. The failure passes up through 'not',
// so `not (x == 1)` does not match an offer without x.
bool Eval(const Node& n, const PropList& props, EValue* out) {
  switch (n.op) {
    case tOp::kLiteral:
      *out = n.literal;
      return true;
    case tOp::kProp: {
      const PropValue* p = FindProp(props, n.text);
      if (!p || p->cls == tValueClass::kOther) return false;
      *out = FromProp(*p);
      return true;
    }
    case tOp::kExist:
      out->cls = tValueClass::kBool;
      // Tests presence only, so a property whose class cannot be used in expressions still exists.
      out->b = FindProp(props, n.text) != nullptr;
      return true;
    case tOp::kNot: {
      if (!Eval(*n.a, props, out) || out->cls != tValueClass::kBool) return false;
      out->b = !out->b;
      return true;
    }
    case tOp::kNeg: {
      EValue x;
      if (!Eval(*n.a, props, &x)) return false;
      EValue zero;
      zero.cls = tValueClass::kSigned;
      // Negation is 0 - x, which gives it Arithmetic's exact integer handling and its rejection of
      // non-numbers.
      return Arithmetic(tOp::kSub, zero, x, out);
    }
    case tOp::kAnd:
    case tOp::kOr: {
      if (!Eval(*n.a, props, out) || out->cls != tValueClass::kBool) return false;
      // The left side decides alone if it is false for 'and' or true for 'or'. Order matters with
      // a missing property m: `true or m == 1` is true, whereas `m == 1 or true` cannot be
      // evaluated.
      if (out->b == (n.op == tOp::kOr)) return true;  // short circuit
      return Eval(*n.b, props, out) && out->cls == tValueClass::kBool;
    }
    case tOp::kEq:
    case tOp::kNe:
    case tOp::kLt:
    case tOp::kLe:
    case tOp::kGt:
    case tOp::kGe: {
      EValue x, y;
      if (!Eval(*n.a, props, &x) || !Eval(*n.b, props, &y)) return false;
      int c = 0;
      if (!CompareValues(x, y, n.op != tOp::kEq && n.op != tOp::kNe, &c)) return false;
      out->cls = tValueClass::kBool;
      switch (n.op) {
        case tOp::kEq:
          out->b = c == 0;
          break;
        case tOp::kNe:
          out->b = c != 0;
          break;
        case tOp::kLt:
          out->b = c < 0;
          break;
        case tOp::kLe:
          out->b = c <= 0;
          break;
        case tOp::kGt:
          out->b = c > 0;
          break;
        default:
          out->b = c >= 0;
          break;
      }
      return true;
    }
    case tOp::kAdd:
    case tOp::kSub:
    case tOp::kMul:
    case tOp::kDiv: {
      EValue x, y;
      if (!Eval(*n.a, props, &x) || !Eval(*n.b, props, &y)) return false;
      return Arithmetic(n.op, x, y, out);
    }
    case tOp::kTwiddle: {
      EValue x, y;
      if (!Eval(*n.a, props, &x) || !Eval(*n.b, props, &y)) return false;
      if (x.cls != tValueClass::kString || y.cls != tValueClass::kString) return false;
      out->cls = tValueClass::kBool;
      // The left string is searched for inside the right one: `'art' ~ 'cart'` is true. An empty
      // left string is found in any text.
      out->b = y.s.find(x.s) != std::string_view::npos;
      return true;
    }
    case tOp::kIn: {
      EValue x;
      if (!Eval(*n.a, props, &x)) return false;
      // The property is looked up by name because Combine guarantees a property node on the right.
      const PropValue* p = FindProp(props, n.b->text);
      if (!p || p->cls != tValueClass::kSequence || p->element == tValueClass::kOther) return false;
      out->cls = tValueClass::kBool;
      out->b = false;
      // A sequence without kept items gives a plain false rather than a failure, so `not (x in s)`
      // is true for it.
      if (!p->kept) return true;
      const std::vector<PropValue>& items = p->kept->items;
      for (const auto& item : items) {
        int c = 0;
        if (CompareValues(x, FromProp(item), false, &c) && c == 0) {
          out->b = true;
          break;
        }
      }
      // An element of another class never matches; a mismatch of classes is no match.
      if (!out->b && !items.empty()) {
        // After a search without a hit, the first element shows whether x could be compared at
        // all. Looking for 5 among strings is not evaluable, so negating it does not match either;
        // looking for 5 among 1 and 2 is simply false.
        int c = 0;
        if (!CompareValues(x, FromProp(items.front()), false, &c)) return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace

// Folds "not evaluable", "not boolean" and false into no match. A null root is the blank
// constraint and accepts every offer.
bool CExpression::Matches(const PropList& props) const {
  if (!mRoot) return true;
  EValue v;
  return Eval(*mRoot, props, &v) && v.cls == tValueClass::kBool && v.b;
}

// Keeps an offer that cannot be evaluated (-1) apart from one that evaluates to false (0), so the
// caller can rank them differently.
int CExpression::WithValue(const PropList& props) const {
  if (!mRoot) return -1;
  EValue v;
  if (!Eval(*mRoot, props, &v) || v.cls != tValueClass::kBool) return -1;
  return v.b ? 1 : 0;
}

bool CExpression::NumericKey(const PropList& props, long double* key) const {
  if (!mRoot) return false;
  EValue v;
  if (!Eval(*mRoot, props, &v) || !IsNumber(v.cls)) return false;
  *key = AsLongDouble(v);
  // A double property that is NaN reaches this point unchecked, and would have no consistent place
  // in an ordering. *key has been written even when this returns false.
  return !std::isnan(*key);
}

}  // namespace Trader::detail
