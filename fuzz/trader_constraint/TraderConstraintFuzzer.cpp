// Input: line 1 a constraint, line 2 a preference, then offer properties "<kind><name>=<value>"
// with kind s (string), l (long), u (unsigned long long), d (double), b (boolean), q (string
// sequence, comma separated), n (long sequence). Compiles both texts against a type that
// declares some of the names, evaluates them over the offer; anything but CompileError is a bug.
#include "Constraint.h"
#include "ExpressionParts.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace Trader::detail;

// Built once by the lambda, on the first call; later inputs reuse the same object, so the address
// passed to Compile stays valid for the whole process. The declared types do not bind the offer: a
// line "sRank=abc" puts a string under a name declared here as long, so evaluation also meets
// mismatched values.
const TypeInfo& Type() {
  static const TypeInfo type = [] {
    TypeInfo t;
    t.name = "Fuzz";
    for (const auto& [name, tc] :
         {std::pair<const char*, CORBA::TypeCode_ptr>{"Host_ID", CORBA::_tc_string},
          {"Rank", CORBA::_tc_long},
          {"Load", CORBA::_tc_double},
          {"Big", CORBA::_tc_ulonglong},
          {"On", CORBA::_tc_boolean},
          {"Names", CORBA::_tc_StringSeq},
          {"Nums", CORBA::_tc_LongSeq}})
      TraderTest::Declare(t, name, tc);
    return t;
  }();
  return type;
}

// Keeps empty pieces and returns at least one: "" gives {""} and "a,,b" gives {"a", "", "b"}. The
// entry point relies on this when it reads lines[0] without a check.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t end = s.find(sep, start);
    out.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

PropList Offer(const std::vector<std::string>& lines) {
  PropList props;
  // Starts at 2 because the first two lines are the constraint and the preference.
  for (size_t i = 2; i < lines.size() && props.size() < 32; ++i) {
    const std::string& line = lines[i];
    const size_t eq = line.find('=');
    // An '=' at index 1 would leave the name empty, so it must stand at 2 or later. For "lRank=5"
    // it is at 5, which gives the name "Rank" and the value "5"; any further '=' stays in the
    // value.
    if (line.size() < 2 || eq == std::string::npos || eq < 2) continue;
    const std::string name = line.substr(1, eq - 1);
    const std::string value = line.substr(eq + 1);
    CORBA::Any any;
    switch (line[0]) {
      case 's':
        any <<= value.c_str();
        break;
      case 'l':
        // Text without leading digits becomes 0. Where long has 64 bits the cast keeps the low 32,
        // so 4294967297 becomes 1.
        any <<= static_cast<CORBA::Long>(std::strtol(value.c_str(), nullptr, 10));
        break;
      case 'u':
        any <<= static_cast<CORBA::ULongLong>(std::strtoull(value.c_str(), nullptr, 10));
        break;
      case 'd':
        any <<= std::strtod(value.c_str(), nullptr);
        break;
      case 'b':
        any <<= CORBA::Any::from_boolean(value == "1");
        break;
      case 'q': {
        // An empty value still makes one part, so "qNames=" yields a sequence holding one empty
        // string, not an empty sequence.
        const auto parts = Split(value, ',');
        CORBA::StringSeq seq;
        seq.length(static_cast<CORBA::ULong>(parts.size()));
        for (CORBA::ULong k = 0; k < seq.length(); ++k) seq[k] = parts[k].c_str();
        any <<= seq;
        break;
      }
      case 'n': {
        const auto parts = Split(value, ',');
        CORBA::LongSeq seq;
        seq.length(static_cast<CORBA::ULong>(parts.size()));
        for (CORBA::ULong k = 0; k < seq.length(); ++k)
          seq[k] = static_cast<CORBA::Long>(std::strtol(parts[k].c_str(), nullptr, 10));
        any <<= seq;
        break;
      }
      default:
        // Continues the for loop, so a line of unknown kind adds no property.
        continue;
    }
    TraderTest::Add(props, name, any);
  }
  return props;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const auto lines = Split(input, '\n');
  const PropList props = Offer(lines);
  try {
    auto constraint = CExpression::Compile(lines[0], &Type(), false);
    (void)constraint->Matches(props);
    // Without a type, no names are declared to the compiler. Both compiles share one try, so this
    // one runs only for text that the typed one accepted.
    auto untyped = CExpression::Compile(lines[0], nullptr, false);
    (void)untyped->Matches(props);
  } catch (const CompileError&) {
  }
  // The second line exists only if the input has a newline. Its separate try lets the preference
  // run even when the constraint was rejected.
  if (lines.size() > 1) {
    try {
      auto pref = CExpression::Compile(lines[1], &Type(), true);
      long double key = 0;
      (void)pref->NumericKey(props, &key);
      (void)pref->WithValue(props);
    } catch (const CompileError&) {
    }
  }
  return 0;
}
