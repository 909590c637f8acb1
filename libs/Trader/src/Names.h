// Syntax of the names the trader accepts.
#pragma once

#include <string_view>

namespace Trader::detail {

// A property or link name: a letter followed by letters, digits or '_'.
bool IsValidPropertyName(std::string_view name);

// A service type name: one or more components separated by "::", each an optional leading
// '_' followed by a property-style name. An interface repository id ("IDL:a/b:1.0") is not a
// service type name.
bool IsValidServiceTypeName(std::string_view name);

// A policy name: a letter followed by letters, digits or '_'.
inline bool IsValidPolicyName(std::string_view name) {
  return IsValidPropertyName(name);
}

}  // namespace Trader::detail
