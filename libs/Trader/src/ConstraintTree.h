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

enum class tOp : std::uint8_t {
  kLiteral,
  kProp,
  kExist,
  kNot,
  kNeg,
  kAnd,
  kOr,
  kEq,
  kNe,
  kLt,
  kLe,
  kGt,
  kGe,
  kAdd,
  kSub,
  kMul,
  kDiv,
  kTwiddle,
  kIn
};

// Static type of a subexpression. Dyn: a property the type does not declare; its class is only
// known per offer.
enum class tStaticType : std::uint8_t { kBool, kNum, kString, kSeq, kDyn };

// A value during evaluation. Strings point into the offer or the expression tree.
struct EValue {
  tValueClass cls = tValueClass::kOther;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  std::string_view s;
  const PropValue* seq = nullptr;
};

// One node of a compiled expression. Immutable once compiled.
struct Node {
  tOp op = tOp::kLiteral;
  tStaticType type = tStaticType::kDyn;
  tValueClass element = tValueClass::kOther;  // Prop of a declared sequence
  std::string text;                           // property name, or string literal
  EValue literal;
  std::unique_ptr<Node> a, b;
};

inline bool IsNumber(tValueClass c) {
  return c == tValueClass::kSigned || c == tValueClass::kUnsigned || c == tValueClass::kDouble;
}

}  // namespace Trader::detail
