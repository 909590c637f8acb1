// Evaluation of a compiled expression over one offer's decoded properties.
#include "Constraint.h"
#include "ConstraintTree.h"

#include <cmath>
#include <limits>

namespace Trader::detail {
namespace {

long double AsLongDouble(const EValue& v) {
  switch (v.cls) {
    case ValueClass::Signed:
      return static_cast<long double>(v.i);
    case ValueClass::Unsigned:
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

bool CompareNumbers(const EValue& x, const EValue& y, int* out) {
  if (x.cls == ValueClass::Double || y.cls == ValueClass::Double) {
    const long double a = AsLongDouble(x), b = AsLongDouble(y);
    if (std::isnan(a) || std::isnan(b)) return false;
    *out = ThreeWay(a, b);
    return true;
  }
  if (x.cls == ValueClass::Signed && y.cls == ValueClass::Signed) {
    *out = ThreeWay(x.i, y.i);
  } else if (x.cls == ValueClass::Unsigned && y.cls == ValueClass::Unsigned) {
    *out = ThreeWay(x.u, y.u);
  } else if (x.cls == ValueClass::Signed) {  // signed vs unsigned
    *out = x.i < 0 ? -1 : ThreeWay(static_cast<std::uint64_t>(x.i), y.u);
  } else {
    *out = y.i < 0 ? 1 : ThreeWay(x.u, static_cast<std::uint64_t>(y.i));
  }
  return true;
}

// Three-way comparison of two values of compatible classes; false when they do not compare.
bool CompareValues(const EValue& x, const EValue& y, bool orderOnly, int* out) {
  if (IsNumber(x.cls) && IsNumber(y.cls)) return CompareNumbers(x, y, out);
  if (x.cls == ValueClass::String && y.cls == ValueClass::String) {
    *out = ThreeWay(x.s.compare(y.s), 0);
    return true;
  }
  if (!orderOnly && x.cls == ValueClass::Bool && y.cls == ValueClass::Bool) {
    *out = x.b == y.b ? 0 : 1;
    return true;
  }
  return false;
}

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

bool Arithmetic(Op op, const EValue& x, const EValue& y, EValue* out) {
  if (!IsNumber(x.cls) || !IsNumber(y.cls)) return false;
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
      if (__builtin_mul_overflow(a, b, &r)) {
        out->cls = ValueClass::Double;
        out->d = static_cast<double>(static_cast<long double>(a) * static_cast<long double>(b));
        return true;
      }
      break;
  }
  return SetInteger(r, out);
}

bool Eval(const Node& n, const PropList& props, EValue* out) {
  switch (n.op) {
    case Op::Literal:
      *out = n.literal;
      return true;
    case Op::Prop: {
      const PropValue* p = FindProp(props, n.text);
      if (!p || p->cls == ValueClass::Other) return false;
      *out = FromProp(*p);
      return true;
    }
    case Op::Exist:
      out->cls = ValueClass::Bool;
      out->b = FindProp(props, n.text) != nullptr;
      return true;
    case Op::Not: {
      if (!Eval(*n.a, props, out) || out->cls != ValueClass::Bool) return false;
      out->b = !out->b;
      return true;
    }
    case Op::Neg: {
      EValue x;
      if (!Eval(*n.a, props, &x)) return false;
      EValue zero;
      zero.cls = ValueClass::Signed;
      return Arithmetic(Op::Sub, zero, x, out);
    }
    case Op::And:
    case Op::Or: {
      if (!Eval(*n.a, props, out) || out->cls != ValueClass::Bool) return false;
      if (out->b == (n.op == Op::Or)) return true;  // short circuit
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
      out->b = y.s.find(x.s) != std::string_view::npos;
      return true;
    }
    case Op::In: {
      EValue x;
      if (!Eval(*n.a, props, &x)) return false;
      const PropValue* p = FindProp(props, n.b->text);
      if (!p || p->cls != ValueClass::Sequence || p->element == ValueClass::Other) return false;
      out->cls = ValueClass::Bool;
      out->b = false;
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
        int c = 0;
        if (!CompareValues(x, FromProp(items.front()), false, &c)) return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace

bool CExpression::Matches(const PropList& props) const {
  if (!mRoot) return true;
  EValue v;
  return Eval(*mRoot, props, &v) && v.cls == ValueClass::Bool && v.b;
}

int CExpression::WithValue(const PropList& props) const {
  if (!mRoot) return -1;
  EValue v;
  if (!Eval(*mRoot, props, &v) || v.cls != ValueClass::Bool) return -1;
  return v.b ? 1 : 0;
}

bool CExpression::NumericKey(const PropList& props, long double* key) const {
  if (!mRoot) return false;
  EValue v;
  if (!Eval(*mRoot, props, &v) || !IsNumber(v.cls)) return false;
  *key = AsLongDouble(v);
  return !std::isnan(*key);
}

}  // namespace Trader::detail
