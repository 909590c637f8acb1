// The compiled form of a constraint or preference: the tree the compiler builds and the
// evaluator walks, and the values the evaluator computes with.
#pragma once

#include "PropValues.h"
#include "TypeStore.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace Trader::detail {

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
  ValueClass cls = ValueClass::Other;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  std::string_view s;
  const PropValue* seq = nullptr;
};

// One node of a compiled expression. Immutable once compiled.
struct Node {
  Op op = Op::Literal;
  SType type = SType::Dyn;
  ValueClass element = ValueClass::Other;  // Prop of a declared sequence
  std::string text;                        // property name, or string literal
  EValue literal;
  std::unique_ptr<Node> a, b;
};

inline bool IsNumber(ValueClass c) {
  return c == ValueClass::Signed || c == ValueClass::Unsigned || c == ValueClass::Double;
}

}  // namespace Trader::detail
