/*
 * Checks names with ASCII comparisons that no locale can change, passing each component of a
 * service type name through the property name check.
 */
#include "Names.h"

namespace Trader::detail {
namespace {

bool IsLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

bool IsValidPropertyName(std::string_view name) {
  if (name.empty() || !IsLetter(name[0])) return false;
  for (char c : name.substr(1)) {
    if (!IsLetter(c) && !IsDigit(c) && c != '_') return false;
  }
  return true;
}

bool IsValidServiceTypeName(std::string_view name) {
  if (name.empty()) return false;
  for (;;) {
    const auto sep = name.find("::");
    std::string_view part = name.substr(0, sep);
    // Drops one underscore only: _a passes, __a fails. An empty component, as in a::, fails too.
    if (!part.empty() && part[0] == '_') part.remove_prefix(1);
    if (!IsValidPropertyName(part)) return false;
    if (sep == std::string_view::npos) return true;
    name.remove_prefix(sep + 2);
  }
}

}  // namespace Trader::detail
