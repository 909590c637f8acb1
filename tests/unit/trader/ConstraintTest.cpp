// The constraint and preference language over one offer, without the ORB round trip.
#include "Constraint.h"
#include "ExpressionParts.h"

#include <gtest/gtest.h>

#include <omniORB4/CORBA.h>

namespace {

using namespace Trader::detail;

// kIllegal means the text is refused when compiled, whatever the offer holds. kNoMatch means it
// compiled but was not true for this offer, which includes a missing property.
enum Expect { kMatch, kNoMatch, kIllegal };

struct Case {
  const char* text;
  Expect expect;
};

// Holds one type and one offer that deliberately disagree: Missing is declared but has no value,
// while Offer_ID and Extra have values but no declaration. The first case tests evaluation without
// a value, the second tests type checks put off until an offer is seen.
class ConstraintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Declare("Host_ID", CORBA::_tc_string);
    Declare("Port", CORBA::_tc_long);
    Declare("Load", CORBA::_tc_double);
    Declare("Big", CORBA::_tc_ulonglong);
    Declare("Enabled", CORBA::_tc_boolean);
    Declare("Names", CORBA::_tc_StringSeq);
    Declare("Nums", CORBA::_tc_LongSeq);
    Declare("Missing", CORBA::_tc_string);
    Declare("Wide", CORBA::_tc_wstring);

    CORBA::Any a;
    a <<= "aa-bb";
    Add("Host_ID", a);
    a <<= CORBA::Long(42);
    Add("Port", a);
    a <<= CORBA::Double(0.5);
    Add("Load", a);
    // Six above the largest signed 64-bit value. A double can't tell it from its neighbour ending
    // in 812, so the rows on Big fail if the comparison goes through either a signed integer or a
    // double.
    a <<= CORBA::ULongLong(9223372036854775813ULL);
    Add("Big", a);
    // The wrapper is needed because the C++ mapping lets Boolean share its type with other CORBA
    // types, which leaves a plain insertion ambiguous.
    a <<= CORBA::Any::from_boolean(true);
    Add("Enabled", a);
    CORBA::StringSeq names;
    names.length(2);
    names[0] = "alpha";
    names[1] = "beta";
    a <<= names;
    Add("Names", a);
    CORBA::LongSeq nums;
    nums.length(3);
    for (CORBA::ULong i = 0; i < 3; ++i) nums[i] = static_cast<CORBA::Long>(i + 1);
    a <<= nums;
    Add("Nums", a);
    // The temporary _var frees the duplicated text at the end of the statement; the Any keeps its
    // own copy.
    a <<= CORBA::WString_var(CORBA::wstring_dup(L"wide")).in();
    Add("Wide", a);
    // Not declared by the type.
    a <<= "7";
    Add("Offer_ID", a);
    a <<= CORBA::Long(3);
    Add("Extra", a);
  }

  // This method and the next hide the helpers of the same name, so the calls have to name the
  // namespace.
  void Declare(const char* name, CORBA::TypeCode_ptr tc) { TraderTest::Declare(mType, name, tc); }
  void Add(const char* name, const CORBA::Any& value) { TraderTest::Add(mProps, name, value); }

  // The false asks for a constraint, not a preference. Only CompileError is translated, so another
  // exception would fail the test.
  Expect Run(const char* text) {
    try {
      auto expr = CExpression::Compile(text, &mType, false);
      return expr->Matches(mProps) ? kMatch : kNoMatch;
    } catch (const CompileError&) {
      return kIllegal;
    }
  }

  TypeInfo mType;
  PropList mProps;
};

TEST_F(ConstraintTest, EvaluatesTableOfConstraints) {
  // An undefined operand spoils the whole expression, so "not (Missing == 'x')" doesn't match
  // either. Operands are taken from the left: "TRUE or Missing == 'x'" is settled before Missing
  // is read, while the reverse order is not. Division keeps fractions, 42 / 4 being 10.5. A wrong
  // type is illegal for a declared property (Host_ID == 1) but merely fails to match for an
  // undeclared one (Offer_ID == 7).
  const Case cases[] = {
      // strings, case-sensitive
      {"Host_ID == 'aa-bb'", kMatch},
      {"Host_ID != 'aa-bb'", kNoMatch},
      {"Host_ID == 'AA-BB'", kNoMatch},
      {"'aa-bb' == Host_ID", kMatch},
      {"Host_ID < 'ab'", kMatch},
      {"'it\\'s' == Host_ID", kNoMatch},
      // numbers and promotion
      {"Port == 42", kMatch},
      {"Port > 41.5", kMatch},
      {"Port + 1 == 43", kMatch},
      {"Port * 2 - 4 == 80", kMatch},
      {"Port / 4 == 10.5", kMatch},
      {"Port-1 == 41", kMatch},
      {"Port == -42", kNoMatch},
      {"-1 < Port", kMatch},
      {"Load < 1", kMatch},
      {"Port == 010", kNoMatch},
      {"Port == 42.0", kMatch},
      // 64-bit values stay exact
      {"Big > 9223372036854775807", kMatch},
      {"Big == 9223372036854775813", kMatch},
      {"Big == 9223372036854775812", kNoMatch},
      {"4294967296 > Port", kMatch},
      {"Big > Port", kMatch},
      {"Big - 9223372036854775813 == 0", kMatch},
      // booleans
      {"Enabled", kMatch},
      {"Enabled == TRUE", kMatch},
      {"not Enabled", kNoMatch},
      {"TRUE", kMatch},
      {"FALSE", kNoMatch},
      // exist and missing properties
      {"exist Port", kMatch},
      {"exist Missing", kNoMatch},
      {"exist Unheard_Of", kNoMatch},
      {"not exist Missing", kMatch},
      {"Missing == 'x'", kNoMatch},
      {"not (Missing == 'x')", kNoMatch},
      {"Missing == 'x' or TRUE", kNoMatch},
      {"TRUE or Missing == 'x'", kMatch},
      {"exist Missing and Missing == 'x'", kNoMatch},
      // sequences and substrings
      {"'alpha' in Names", kMatch},
      {"'gamma' in Names", kNoMatch},
      {"2 in Nums", kMatch},
      {"2.0 in Nums", kMatch},
      {"9 in Nums", kNoMatch},
      {"'aa' ~ Host_ID", kMatch},
      {"'zz' ~ Host_ID", kNoMatch},
      // properties the type does not declare: checked per offer
      {"Offer_ID == '7'", kMatch},
      {"Offer_ID == 7", kNoMatch},
      {"Extra > 2", kMatch},
      {"Extra == 'x'", kNoMatch},
      {"'a' in Extra", kNoMatch},
      // combinations
      {"Host_ID == 'aa-bb' and Port == 42", kMatch},
      {"Host_ID == 'x' or Port == 42", kMatch},
      {"(Port > 40 and Port < 50) and not (Load > 1)", kMatch},
      // empty
      {"", kMatch},
      {"   ", kMatch},
      // type errors and malformed texts
      {"Port > 'a'", kIllegal},
      {"Host_ID == 1", kIllegal},
      {"Port ~ 'x'", kIllegal},
      {"Names == 'alpha'", kIllegal},
      {"1 in Host_ID", kIllegal},
      {"'a' in Nums", kIllegal},
      {"Port / 0 == 1", kIllegal},
      {"Port", kIllegal},
      {"Host_ID ==", kIllegal},
      {"min Port", kIllegal},
      {"$.x == 1", kIllegal},
      {"Enabled and 1", kIllegal},
      {"Enabled < TRUE", kIllegal},
      {"99999999999999999999 > Port", kIllegal},
      {"Wide == 'x'", kIllegal},
      {"'unterminated", kIllegal},
      {"Port == 1e5", kIllegal},
      {"Port == 'abc", kIllegal},
      {"Port == @1", kIllegal},
      {"Port # == 1", kIllegal},
      {"Host_ID == \"aa-bb\"", kIllegal},
      {"Port == 1;", kIllegal},
      {"Port == .5 + 41.5", kMatch},
      {"Port == 42 == TRUE", kIllegal},
      {"-Port < 0", kIllegal},
      {"- 5 < Port", kMatch},
      {"not not Enabled", kIllegal},
      {"not (not Enabled)", kMatch},
      {"exist (Port)", kIllegal},
      {"'x' in 'x'", kIllegal},
      {"Port == 12abc", kIllegal},
      {"Host_ID == 'a\\q'", kIllegal},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c.text), c.expect) << "constraint: " << c.text;

  // Nesting and length are bounded; texts within the bounds still work.
  std::string nested = "Enabled";
  // Forty levels of parentheses must pass and the 200 further down must be refused, so the limit
  // on depth lies between them.
  for (int i = 0; i < 40; ++i) nested = "(" + nested + ")";
  EXPECT_EQ(Run(nested.c_str()), kMatch);
  std::string deep = "Enabled";
  for (int i = 0; i < 200; ++i) deep = "(" + deep + ")";
  EXPECT_EQ(Run(deep.c_str()), kIllegal);
  std::string chain = "Enabled";
  // Makes 7 + 1000 * 12 = 12007 characters. A long flat chain must not count as nesting, or
  // ordinary generated constraints would hit the depth limit.
  for (int i = 0; i < 1000; ++i) chain += " and Enabled";
  EXPECT_EQ(Run(chain.c_str()), kMatch);
  // Trailing blanks mean nothing to the language, so at 32007 characters it is the length alone
  // that gets the text refused.
  EXPECT_EQ(Run((chain + std::string(20000, ' ')).c_str()), kIllegal);
}

TEST_F(ConstraintTest, CompilesPreferences) {
  struct PrefCase {
    const char* text;
    bool legal;
    CExpression::tKind kind;
  };
  // The kind in the rows marked false is filler, because a refused text yields no expression to
  // ask. "max Extra" is legal since Extra has no declared type to check, while Host_ID is declared
  // as a string and can't be ranked.
  const PrefCase cases[] = {
      {"", true, CExpression::tKind::kFirst},
      {"first", true, CExpression::tKind::kFirst},
      {"random", true, CExpression::tKind::kRandom},
      {"min Port", true, CExpression::tKind::kMin},
      {"max Port * 2 + Load", true, CExpression::tKind::kMax},
      {"with Port > 3", true, CExpression::tKind::kWith},
      {"max Extra", true, CExpression::tKind::kMax},
      {"max Host_ID", false, CExpression::tKind::kFirst},
      {"with Port", false, CExpression::tKind::kFirst},
      {"Port > 3", false, CExpression::tKind::kFirst},
      {"sideways Port", false, CExpression::tKind::kFirst},
  };
  for (const auto& c : cases) {
    try {
      auto expr = CExpression::Compile(c.text, &mType, true);
      // Both ways out check the flag: an illegal text that compiles fails here, and a legal one
      // that throws fails in the handler.
      EXPECT_TRUE(c.legal) << c.text;
      EXPECT_EQ(expr->kind(), c.kind) << c.text;
    } catch (const CompileError&) {
      EXPECT_FALSE(c.legal) << c.text;
    }
  }
  long double key = 0;
  // Port is 42, so the key is 84.
  EXPECT_TRUE(CExpression::Compile("max Port * 2", &mType, true)->NumericKey(mProps, &key));
  EXPECT_EQ(key, 84);
  // Without a value for the property there is no key, and the result says so instead of delivering
  // a number that would sort the offer.
  EXPECT_FALSE(CExpression::Compile("min Unheard_Of", &mType, true)->NumericKey(mProps, &key));
  EXPECT_EQ(CExpression::Compile("with Port > 3", &mType, true)->WithValue(mProps), 1);
  // An undefined condition gives -1, which lets the ordering put such an offer behind those where
  // the condition is plainly false.
  EXPECT_EQ(CExpression::Compile("with Missing == 'a'", &mType, true)->WithValue(mProps), -1);
}

// A hint is sound only if every match must satisfy it. That holds for an equality joined by "and",
// wherever it stands in the chain. Under "or" an offer of another host may match through Port > 1,
// and under "not" the matches are exactly the other hosts, so looking up one host would lose
// results.
TEST_F(ConstraintTest, FindsIndexableConjunct) {
  auto a = CExpression::Compile("Port > 1 and Host_ID == 'aa-bb'", &mType, false);
  ASSERT_TRUE(a->HasIndexHint());
  EXPECT_EQ(a->IndexProp(), "Host_ID");
  EXPECT_EQ(a->IndexValue(), "aa-bb");
  EXPECT_FALSE(CExpression::Compile("Host_ID == 'x' or Port > 1", &mType, false)->HasIndexHint());
  EXPECT_FALSE(CExpression::Compile("not (Host_ID == 'x')", &mType, false)->HasIndexHint());
}

}  // namespace
