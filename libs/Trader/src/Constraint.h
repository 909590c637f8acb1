// The trader's constraint and preference language: texts parsed with ACE's ETCL parser, checked
// against the queried service type and compiled into a small expression tree that is then
// evaluated over each offer's decoded properties.
#pragma once

#include "PropValues.h"
#include "TypeStore.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace Trader::detail {

// A constraint or preference text that cannot be used; what() says why.
class CompileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Node;

// A compiled constraint or preference. Immutable and shareable between threads.
class CExpression {
 public:
  enum class tKind { kConstraint, kFirst, kRandom, kMin, kMax, kWith };

  // Compiles a constraint (preference = false) or a preference for queries of type (null:
  // no declared properties, every property is checked when evaluated). An empty or blank
  // constraint is TRUE; an empty or blank preference is `first`. Throws CompileError.
  static std::shared_ptr<const CExpression> Compile(std::string_view text, const TypeInfo* type,
                                                    bool preference);
  ~CExpression();

  tKind kind() const { return mKind; }

  // Constraint: whether the offer with props satisfies it. A property that is missing or whose
  // value does not fit the expression makes the offer not match.
  bool Matches(const PropList& props) const;

  // Preference `with`: 1 true, 0 false, -1 not evaluable. `min`/`max`: the numeric key in *key
  // (true) or not evaluable (false).
  int WithValue(const PropList& props) const;
  bool NumericKey(const PropList& props, long double* key) const;

  // A top-level conjunct `prop == 'text'`, usable to narrow the search through an index.
  bool HasIndexHint() const { return !mIndexProp.empty(); }
  const std::string& IndexProp() const { return mIndexProp; }
  const std::string& IndexValue() const { return mIndexValue; }

 private:
  CExpression() = default;
  tKind mKind = tKind::kConstraint;
  std::unique_ptr<Node> mRoot;  // null: always true (constraint) or no expression
  std::string mIndexProp;
  std::string mIndexValue;
};

}  // namespace Trader::detail
