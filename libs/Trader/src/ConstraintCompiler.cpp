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
    default:
      return "?";
  }
}

class CCompiler : public ETCL_Constraint_Visitor {
 public:
  CCompiler(const TypeInfo* type, std::vector<IntToken> ints)
      : mType(type), mInts(std::move(ints)) {}

  std::unique_ptr<Node> Take() { return std::move(mResult); }
  const std::string& Error() const { return mError; }
  bool AllIntegersUsed() const { return mNextInt == mInts.size(); }

  int visit_literal(ETCL_Literal_Constraint* lit) override {
    auto n = std::make_unique<Node>();
    n->op = Op::Literal;
    if (CLiteralAccess::IsString(*lit)) {
      n->type = SType::String;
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
      const IntToken tok = mInts[mNextInt++];
      if (tok.overflow) return Fail("integer literal out of range");
      n->type = SType::Num;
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
    if (comp->component() || !comp->identifier())
      return Fail("component expressions are not part of the language");
    return MakeProp(comp->identifier()->value());
  }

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
    if (mError.empty()) mError = std::move(message);
    return -1;
  }
  int Unsupported() { return Fail("component and union expressions are not part of the language"); }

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

  static bool Fits(SType t, SType want) { return t == want || t == SType::Dyn; }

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
        if (rhs->op != Op::Prop) return Fail("the right operand of 'in' must be a property");
        if (l == SType::Seq) return Fail("the left operand of 'in' cannot be a sequence");
        if (r != SType::Seq && r != SType::Dyn)
          return Fail("the right operand of 'in' must be a sequence");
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
  if (n.op == Op::And) return FindIndexHint(*n.a, prop, value) || FindIndexHint(*n.b, prop, value);
  if (n.op != Op::Eq) return false;
  const Node* p = n.a.get();
  const Node* l = n.b.get();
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

CExpression::~CExpression() = default;

std::shared_ptr<const CExpression> CExpression::Compile(std::string_view text, const TypeInfo* type,
                                                        bool preference) {
  std::shared_ptr<CExpression> expr(new CExpression());
  if (text.find('\0') != std::string_view::npos) throw CompileError("text holds a NUL character");
  if (IsBlank(text)) {
    expr->mKind = preference ? Kind::First : Kind::Constraint;
    return expr;
  }
  std::vector<IntToken> ints = CheckSyntax(text, preference);
  const std::string owned(text);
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
    if ((expr->mKind == Kind::First || expr->mKind == Kind::Random) != (body == nullptr))
      throw CompileError("malformed preference");
    if (!body) return expr;
  } else if (preference) {
    throw CompileError("a preference starts with min, max, with, first or random");
  }

  CCompiler compiler(type, std::move(ints));
  if (body->accept(&compiler) != 0)
    throw CompileError(compiler.Error().empty() ? "unusable expression" : compiler.Error());
  if (!compiler.AllIntegersUsed()) throw CompileError("unreadable integer literal");
  expr->mRoot = compiler.Take();
  const SType t = expr->mRoot->type;
  switch (expr->mKind) {
    case Kind::Constraint:
    case Kind::With:
      if (t != SType::Bool && t != SType::Dyn) throw CompileError("the expression is not boolean");
      break;
    default:
      if (t != SType::Num && t != SType::Dyn)
        throw CompileError("min and max need a numeric expression");
      break;
  }
  FixStringViews(*expr->mRoot);
  if (expr->mKind == Kind::Constraint)
    FindIndexHint(*expr->mRoot, &expr->mIndexProp, &expr->mIndexValue);
  return expr;
}

}  // namespace Trader::detail
