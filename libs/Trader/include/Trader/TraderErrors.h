// Errors the trader library raises outside CORBA operations.
#pragma once

#include <stdexcept>
#include <string>

namespace Trader {

// Raised by CTraderFactory::create_trader for an unknown, incomplete or malformed -TS*
// option. what() names the option and, where there is one, the offending value.
class InvalidOption : public std::invalid_argument {
 public:
  explicit InvalidOption(const std::string& message) : std::invalid_argument(message) {}
};

}  // namespace Trader
