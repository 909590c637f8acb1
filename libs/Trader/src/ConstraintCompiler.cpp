// Compilation of constraint and preference texts: syntax checked, parsed by ACE's ETCL parser,
// type-checked against the queried service type and turned into the tree of ConstraintTree.h.
#include "Constraint.h"
#include "ConstraintSyntax.h"
#include "ConstraintTree.h"

#include <ace/ETCL/ETCL_Constraint.h>
#include <ace/ETCL/ETCL_Constraint_Visitor.h>
#include <ace/ETCL/ETCL_Interpreter.h>
#include <ace/ETCL/ETCL_y.h>

#include <limits>

namespace Trader::detail {
namespace {

// Gives access to the parser's tree. The ETCL parser serialises itself with a global lock.
class CParser : public ETCL_Interpreter {
 public:
  // Returns the base's root_ rather than a copy, or null when build_tree reports failure. The
  // pointer belongs to the parser, so Compile keeps the parser alive for as long as it visits the
  // tree.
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
  // The three integer tags are treated alike because visit_literal takes the value from the token
  // list and picks signed or unsigned itself from its size.
  static bool IsInteger(const ETCL_Literal_Constraint& l) {
    const auto t = l.expr_type();
    return t == ACE_ETCL_SIGNED || t == ACE_ETCL_UNSIGNED || t == ACE_ETCL_INTEGER;
  }
};

// Spelling of an operator as the user wrote it, used in Combine's error messages. It plays no part
// in evaluation.
const char* OpText(tOp op) {
  switch (op) {
    case tOp::kAnd:
      return "and";
    case tOp::kOr:
      return "or";
    case tOp::kEq:
      return "==";
    case tOp::kNe:
      return "!=";
    case tOp::kLt:
      return "<";
    case tOp::kLe:
      return "<=";
    case tOp::kGt:
      return ">";
    case tOp::kGe:
      return ">=";
    case tOp::kAdd:
      return "+";
    case tOp::kSub:
      return "-";
    case tOp::kMul:
      return "*";
    case tOp::kDiv:
      return "/";
    case tOp::kTwiddle:
      return "~";
    case tOp::kIn:
      return "in";
    default:
      return "?";
  }
}

// Walks the ETCL tree bottom-up and builds the matching Node tree. A successful visit returns 0
// and leaves its node in mResult; a failed one returns -1 with the reason in mError. A parent
// visits a child, takes the node out with Take(), and only then visits the next child, which would
// otherwise overwrite it. Types are worked out on the way up, so Combine can judge an operator
// from its two finished operands.
class CCompiler : public ETCL_Constraint_Visitor {
 public:
  CCompiler(const TypeInfo* type, std::vector<IntToken> ints)
      : mType(type), mInts(std::move(ints)) {}

  // Moves the node out and leaves mResult null, so a result can be taken once per successful
  // visit.
  std::unique_ptr<Node> Take() { return std::move(mResult); }
  const std::string& Error() const { return mError; }
  // Checked after the whole walk. A leftover token means the token list and the parser's tree
  // disagree about the integer literals, so values may have been paired with the wrong nodes.
  bool AllIntegersUsed() const { return mNextInt == mInts.size(); }

  // Turns a literal into a kLiteral node. Text is copied into the node, so nothing refers to the
  // parser's tree afterwards; the string view in literal.s is set later by FixStringViews.
  int visit_literal(ETCL_Literal_Constraint* lit) override {
    auto n = std::make_unique<Node>();
    n->op = tOp::kLiteral;
    if (CLiteralAccess::IsString(*lit)) {
      n->type = tStaticType::kString;
      n->text = static_cast<const char*>(*lit);
      n->literal.cls = tValueClass::kString;
    } else if (CLiteralAccess::IsBoolean(*lit)) {
      n->type = tStaticType::kBool;
      n->literal.cls = tValueClass::kBool;
      n->literal.b = static_cast<ACE_CDR::Boolean>(*lit);
    } else if (CLiteralAccess::IsDouble(*lit)) {
      n->type = tStaticType::kNum;
      n->literal.cls = tValueClass::kDouble;
      n->literal.d = static_cast<ACE_CDR::Double>(*lit);
    } else if (CLiteralAccess::IsInteger(*lit)) {
      // Integer values are not read from the ETCL node but from mInts, matched by position. This
      // works only while literals are visited in the order of the tokens, hence left operand
      // before right in visit_binary_expr. Running out of tokens is an error here; having some
      // left over is caught by AllIntegersUsed.
      if (mNextInt >= mInts.size()) return Fail("unreadable integer literal");
      const IntToken tok = mInts[mNextInt++];
      if (tok.overflow) return Fail("integer literal out of range");
      n->type = tStaticType::kNum;
      // Values up to 9223372036854775807 become signed and larger ones unsigned. An unsigned
      // literal is therefore above the signed maximum, which NegateLiteral relies on.
      if (tok.value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        n->literal.cls = tValueClass::kSigned;
        n->literal.i = static_cast<std::int64_t>(tok.value);
      } else {
        n->literal.cls = tValueClass::kUnsigned;
        n->literal.u = tok.value;
      }
    } else {
      return Fail("unsupported literal");
    }
    mResult = std::move(n);
    return 0;
  }

  int visit_identifier(ETCL_Identifier* ident) override { return MakeProp(ident->value()); }

  // A plain property name may arrive wrapped in a component. It is accepted when it has an
  // identifier and no further component behind it; a longer path is refused.
  int visit_component(ETCL_Component* comp) override {
    if (comp->component() || !comp->identifier())
      return Fail("component expressions are not part of the language");
    return MakeProp(comp->identifier()->value());
  }

  // Stores just the name and does not look it up in the service type, so asking for the existence
  // of an undeclared property compiles. The operand is not visited, as its value is never needed.
  int visit_exist(ETCL_Exist* e) override {
    const char* name = PropertyName(e->component());
    if (!name) return Fail("'exist' needs a property name");
    auto n = std::make_unique<Node>();
    n->op = tOp::kExist;
    n->type = tStaticType::kBool;
    n->text = name;
    mResult = std::move(n);
    return 0;
  }

  // Checks the operand's static type, then wraps it in a node. An operand of unknown type (kDyn)
  // passes here and has its class checked when the offer is evaluated.
  int visit_unary_expr(ETCL_Unary_Expr* u) override {
    if (!u->subexpr() || u->subexpr()->accept(this) != 0) return -1;
    auto sub = Take();
    auto n = std::make_unique<Node>();
    switch (u->type()) {
      case ETCL_NOT:
        if (sub->type != tStaticType::kBool && sub->type != tStaticType::kDyn)
          return Fail("'not' needs a boolean operand");
        n->op = tOp::kNot;
        n->type = tStaticType::kBool;
        break;
      case ETCL_MINUS:
        if (sub->type != tStaticType::kNum && sub->type != tStaticType::kDyn)
          return Fail("unary '-' needs a number");
        // A minus before a literal is folded into the literal. This is what makes
        // -9223372036854775808 possible: its digits alone exceed the signed range and are first
        // held as unsigned. It also lets the zero divisor check in Combine see the literal
        // directly.
        if (sub->op == tOp::kLiteral) return NegateLiteral(std::move(sub));
        n->op = tOp::kNeg;
        n->type = tStaticType::kNum;
        break;
      case ETCL_PLUS:
        if (sub->type != tStaticType::kNum && sub->type != tStaticType::kDyn)
          return Fail("unary '+' needs a number");
        // Unary plus changes nothing, so the operand is passed up without a node of its own.
        mResult = std::move(sub);
        return 0;
      default:
        return Fail("unsupported unary operator");
    }
    n->a = std::move(sub);
    mResult = std::move(n);
    return 0;
  }

  // Maps the ETCL operator first, so an unsupported one is refused before its operands are
  // visited, then compiles both sides and leaves the type rules to Combine.
  int visit_binary_expr(ETCL_Binary_Expr* bin) override {
    tOp op;
    switch (bin->type()) {
      case ETCL_AND:
        op = tOp::kAnd;
        break;
      case ETCL_OR:
        op = tOp::kOr;
        break;
      case ETCL_EQ:
        op = tOp::kEq;
        break;
      case ETCL_NE:
        op = tOp::kNe;
        break;
      case ETCL_LT:
        op = tOp::kLt;
        break;
      case ETCL_LE:
        op = tOp::kLe;
        break;
      case ETCL_GT:
        op = tOp::kGt;
        break;
      case ETCL_GE:
        op = tOp::kGe;
        break;
      case ETCL_PLUS:
        op = tOp::kAdd;
        break;
      case ETCL_MINUS:
        op = tOp::kSub;
        break;
      case ETCL_MULT:
        op = tOp::kMul;
        break;
      case ETCL_DIV:
        op = tOp::kDiv;
        break;
      case ETCL_TWIDDLE:
        op = tOp::kTwiddle;
        break;
      case ETCL_IN:
        op = tOp::kIn;
        break;
      default:
        return Fail("unsupported operator");
    }
    // The left side must be visited first, because visit_literal consumes integer tokens in visit
    // order. In `a == 1 or b == 2` the first token belongs to the left comparison. A failing child
    // has already recorded its message, so -1 is enough.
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
  // Keeps the first message and returns -1, so callers can write `return Fail(...)` and the
  // innermost cause is the one reported.
  int Fail(std::string message) {
    if (mError.empty()) mError = std::move(message);
    return -1;
  }
  int Unsupported() { return Fail("component and union expressions are not part of the language"); }

  // Accepts a bare identifier or a component holding just an identifier, and gives null for
  // anything else, including a null operand. The text still belongs to the ETCL node, so the
  // caller copies it.
  static const char* PropertyName(ETCL_Constraint* c) {
    if (auto* id = dynamic_cast<ETCL_Identifier*>(c)) return id->value();
    if (auto* comp = dynamic_cast<ETCL_Component*>(c)) {
      if (!comp->component() && comp->identifier()) return comp->identifier()->value();
    }
    return nullptr;
  }

  // Builds a property node and gives it the static type of its declaration. Signed, unsigned and
  // double all become kNum, since the evaluator compares and combines them freely.
  int MakeProp(const char* name) {
    auto n = std::make_unique<Node>();
    n->op = tOp::kProp;
    n->text = name;
    const PropDef* def = mType ? mType->find(name) : nullptr;
    if (!def) {
      // Without a queried type, or when the type does not declare the name, the property is kDyn:
      // it fits every operand check that allows unknown types. A misspelt name therefore compiles,
      // and an offer lacking it just cannot be evaluated.
      n->type = tStaticType::kDyn;
    } else {
      switch (def->cls) {
        case tValueClass::kBool:
          n->type = tStaticType::kBool;
          break;
        case tValueClass::kSigned:
        case tValueClass::kUnsigned:
        case tValueClass::kDouble:
          n->type = tStaticType::kNum;
          break;
        case tValueClass::kString:
          n->type = tStaticType::kString;
          break;
        case tValueClass::kSequence:
          n->type = tStaticType::kSeq;
          // The element class is kept so that Combine can check the left operand of 'in' against
          // it.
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
    if (v.cls == tValueClass::kDouble) {
      v.d = -v.d;
    } else if (v.cls == tValueClass::kSigned) {
      v.i = -v.i;
    } else if (v.u == static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      v.cls = tValueClass::kSigned;
      v.i = std::numeric_limits<std::int64_t>::min();
    } else {
      return Fail("integer literal out of range");
    }
    mResult = std::move(lit);
    return 0;
  }

  // Whether an operand of static type t may stand where want is needed. Unknown types fit, and the
  // evaluator decides later.
  static bool Fits(tStaticType t, tStaticType want) { return t == want || t == tStaticType::kDyn; }

  // Applies the type rules of a binary operator and, if they hold, joins both operands under a new
  // node whose type is the operator's result. A clash is reported only when it is certain from
  // known types; with a kDyn operand the decision moves to evaluation.
  int Combine(tOp op, std::unique_ptr<Node> lhs, std::unique_ptr<Node> rhs) {
    const tStaticType l = lhs->type, r = rhs->type;
    auto n = std::make_unique<Node>();
    n->op = op;
    const std::string what = std::string("operator '") + OpText(op) + "'";
    switch (op) {
      case tOp::kAnd:
      case tOp::kOr:
        if (!Fits(l, tStaticType::kBool) || !Fits(r, tStaticType::kBool))
          return Fail(what + " needs boolean operands");
        n->type = tStaticType::kBool;
        break;
      case tOp::kEq:
      case tOp::kNe:
        if (l == tStaticType::kSeq || r == tStaticType::kSeq)
          return Fail(what + " cannot compare a sequence");
        // Integers and doubles share kNum, so `1 == 1.0` is allowed, while `1 == 'a'` is refused.
        if (l != tStaticType::kDyn && r != tStaticType::kDyn && l != r)
          return Fail(what + " compares values of different types");
        n->type = tStaticType::kBool;
        break;
      case tOp::kLt:
      case tOp::kLe:
      case tOp::kGt:
      case tOp::kGe:
        // Booleans can be tested for equality but have no order, matching the orderOnly rule of
        // CompareValues.
        if (l == tStaticType::kSeq || r == tStaticType::kSeq || l == tStaticType::kBool ||
            r == tStaticType::kBool)
          return Fail(what + " needs numbers or strings");
        if (l != tStaticType::kDyn && r != tStaticType::kDyn && l != r)
          return Fail(what + " compares values of different types");
        n->type = tStaticType::kBool;
        break;
      case tOp::kAdd:
      case tOp::kSub:
      case tOp::kMul:
      case tOp::kDiv:
        if (!Fits(l, tStaticType::kNum) || !Fits(r, tStaticType::kNum))
          return Fail(what + " needs numbers");
        // Only a literal divisor can be judged here, such as `x / 0` or `x / 0.0`. A divisor that
        // turns out to be zero for a particular offer is handled by Arithmetic.
        if (op == tOp::kDiv && rhs->op == tOp::kLiteral) {
          const EValue& v = rhs->literal;
          if ((v.cls == tValueClass::kSigned && v.i == 0) ||
              (v.cls == tValueClass::kUnsigned && v.u == 0) ||
              (v.cls == tValueClass::kDouble && v.d == 0))
            return Fail("division by zero");
        }
        n->type = tStaticType::kNum;
        break;
      case tOp::kTwiddle:
        if (!Fits(l, tStaticType::kString) || !Fits(r, tStaticType::kString))
          return Fail(what + " needs strings");
        n->type = tStaticType::kBool;
        break;
      case tOp::kIn: {
        // The evaluator looks up the right operand by its node's text without evaluating it, so it
        // has to be a property node.
        if (rhs->op != tOp::kProp) return Fail("the right operand of 'in' must be a property");
        if (l == tStaticType::kSeq) return Fail("the left operand of 'in' cannot be a sequence");
        if (r != tStaticType::kSeq && r != tStaticType::kDyn)
          return Fail("the right operand of 'in' must be a sequence");
        // With both sides known, the searched value must suit the element class: `5 in names` is
        // refused if names holds strings. Any numeric element class accepts any number.
        if (r == tStaticType::kSeq && l != tStaticType::kDyn) {
          const tValueClass e = rhs->element;
          const bool ok = (l == tStaticType::kNum && IsNumber(e)) ||
                          (l == tStaticType::kString && e == tValueClass::kString) ||
                          (l == tStaticType::kBool && e == tValueClass::kBool);
          if (!ok) return Fail("'in' looks for a value of another type than the sequence holds");
        }
        n->type = tStaticType::kBool;
        break;
      }
      default:
        return Fail("unsupported operator");
    }
    // Sequence properties are only usable on the right of 'in'.
    if (op != tOp::kIn && (l == tStaticType::kSeq || r == tStaticType::kSeq))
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

// Empty text counts as blank, since the loop finds nothing to object to.
bool IsBlank(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

// Finds `prop == 'text'` among the top-level conjuncts of n.
bool FindIndexHint(const Node& n, std::string* prop, std::string* value) {
  // Descends through 'and' alone, since each conjunct must hold for the whole to hold. A
  // comparison under 'or' or 'not' would wrongly exclude offers. The leftmost usable one wins: `a
  // == 'x' and b == 'y'` gives a and x.
  if (n.op == tOp::kAnd)
    return FindIndexHint(*n.a, prop, value) || FindIndexHint(*n.b, prop, value);
  if (n.op != tOp::kEq) return false;
  const Node* p = n.a.get();
  const Node* l = n.b.get();
  // Accepts the reversed form `'text' == prop` too.
  if (p->op != tOp::kProp) std::swap(p, l);
  if (p->op != tOp::kProp || l->op != tOp::kLiteral || l->literal.cls != tValueClass::kString)
    return false;
  *prop = p->text;
  *value = l->text;
  return true;
}

// String literals hold their text in the node; point the evaluator's view at it.
void FixStringViews(Node& n) {
  // The view points into the node's own text. It stays valid because nodes are held by unique_ptr
  // and do not move when ownership does; changing text afterwards would break it.
  if (n.op == tOp::kLiteral && n.literal.cls == tValueClass::kString) n.literal.s = n.text;
  if (n.a) FixStringViews(*n.a);
  if (n.b) FixStringViews(*n.b);
}

}  // namespace

CExpression::~CExpression() = default;

std::shared_ptr<const CExpression> CExpression::Compile(std::string_view text, const TypeInfo* type,
                                                        bool preference) {
  // The constructor is private, so make_shared cannot be used here.
  std::shared_ptr<CExpression> expr(new CExpression());
  // The parser gets a C string and would stop at a NUL, silently ignoring the rest of the text.
  if (text.find('\0') != std::string_view::npos) throw CompileError("text holds a NUL character");
  // Blank text is settled without the parser. mRoot stays null, which Matches reads as true for a
  // constraint.
  if (IsBlank(text)) {
    expr->mKind = preference ? tKind::kFirst : tKind::kConstraint;
    return expr;
  }
  std::vector<IntToken> ints = CheckSyntax(text, preference);
  // A string_view need not end in a NUL, so the parser is given an owned copy.
  const std::string owned(text);
  CParser parser;
  ETCL_Constraint* root = parser.Parse(owned.c_str());
  if (!root) throw CompileError("syntax error");

  ETCL_Constraint* body = root;
  if (auto* pref = dynamic_cast<ETCL_Preference*>(root)) {
    if (!preference) throw CompileError("a preference is not a constraint");
    switch (pref->type()) {
      case ETCL_FIRST:
        expr->mKind = tKind::kFirst;
        break;
      case ETCL_RANDOM:
        expr->mKind = tKind::kRandom;
        break;
      case ETCL_MIN:
        expr->mKind = tKind::kMin;
        break;
      case ETCL_MAX:
        expr->mKind = tKind::kMax;
        break;
      case ETCL_WITH:
        expr->mKind = tKind::kWith;
        break;
      default:
        throw CompileError("unknown preference");
    }
    body = pref->subexpr();
    // first and random must come without an expression, and min, max and with must have one.
    // Either mismatch is refused.
    if ((expr->mKind == tKind::kFirst || expr->mKind == tKind::kRandom) != (body == nullptr))
      throw CompileError("malformed preference");
    if (!body) return expr;
  } else if (preference) {
    throw CompileError("a preference starts with min, max, with, first or random");
  }

  CCompiler compiler(type, std::move(ints));
  if (body->accept(&compiler) != 0)
    throw CompileError(compiler.Error().empty() ? "unusable expression" : compiler.Error());
  // Must come after the complete walk, when all literals have claimed their tokens.
  if (!compiler.AllIntegersUsed()) throw CompileError("unreadable integer literal");
  expr->mRoot = compiler.Take();
  const tStaticType t = expr->mRoot->type;
  // first and random have already returned, so the default branch means min or max. An unknown
  // type is accepted for each kind, and the evaluating methods check the class of the actual
  // result.
  switch (expr->mKind) {
    case tKind::kConstraint:
    case tKind::kWith:
      if (t != tStaticType::kBool && t != tStaticType::kDyn)
        throw CompileError("the expression is not boolean");
      break;
    default:
      if (t != tStaticType::kNum && t != tStaticType::kDyn)
        throw CompileError("min and max need a numeric expression");
      break;
  }
  // Done once the tree is complete, before the expression is handed out as const.
  FixStringViews(*expr->mRoot);
  // Only a constraint gets a hint. A `with` preference ranks offers and must not cause those that
  // fail it to be left out.
  if (expr->mKind == tKind::kConstraint)
    FindIndexHint(*expr->mRoot, &expr->mIndexProp, &expr->mIndexValue);
  return expr;
}

}  // namespace Trader::detail
