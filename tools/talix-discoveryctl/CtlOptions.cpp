/*
 * Turns the words of the command line into a tCtlConfig. The option table stores option values
 * straight into their fields, while checkCtlWords selects the command, reads its arguments and
 * checks that the options suit it. These steps report by string: an empty one means success,
 * anything else is the usage error and keeps the later steps from running. The parser and the help
 * text share one table, so an option added there reaches both.
 */
#include "CtlOptions.h"

#include <limits>

#include "ToolCommands.h"
#include "ToolCommon.h"

namespace TalixDiscoveryCtl {
namespace {

using TalixTools::ParseInteger;

// Held as long long so that 2147483648 is refused while still wide, before the cast to 32 bits
// could change its value.
constexpr long long kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr long long kInt32Max = std::numeric_limits<std::int32_t>::max();

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid.
const TalixTools::tOptionTable<tCtlConfig>& ctlOptions() {
  using TalixTools::StoreIPv4;
  static const TalixTools::tOptionTable<tCtlConfig> table = {
      {{"--address", nullptr, "ADDR",
        "discovery group address (default: setting Talix/Multicast/Discovery)"},
       StoreIPv4(&tCtlConfig::address)},
      {{"--port", nullptr, "PORT",
        "discovery group port (default: setting Talix/Multicast/DiscoveryPort)"},
       TalixTools::StorePortText(&tCtlConfig::port)},
      {{"--interface", nullptr, "IP",
        "IPv4 address of the interface to send on (default: the stored\n"
        "multicast interface, Discovery/IPAddressOnTalixSubNet)"},
       StoreIPv4(&tCtlConfig::interfaceAddress)},
      {{"--ttl", nullptr, "N", "multicast time-to-live, 0 to 255 (default 1)"},
       TalixTools::StoreNumber(&tCtlConfig::ttl, 0, kMaxTtl)},
      {{"--trader", nullptr, "IOR",
        "ping-once: the trader reference to announce (default: the\n"
        "preference TradingService/IOR)"},
       TalixTools::StoreText(&tCtlConfig::pingTrader, "a reference")},
      {{"--quiet", "-q", nullptr, "print nothing on success"},
       TalixTools::SetFlag(&tCtlConfig::quiet)},
  };
  return table;
}

}  // namespace

std::string CtlUsageText() {
  return TalixTools::UsageText(
      "Usage: talix-discoveryctl [OPTIONS] COMMAND [ARGUMENTS]\n"
      "Send a control operation to every discovery service on the discovery group.\n"
      "\n"
      "Commands:\n"
      "  rebuild                    drop the copied offers of every host and copy them again\n"
      "                             (RebuildDatabase)\n"
      "  restart                    restart the services' ORB with a new, empty trader\n"
      "                             (ForceShutdown)\n"
      "  logging on|off             switch the engine's detailed logging\n"
      "                             (GenericSimpleMethod 1 or 2)\n"
      "  simple COMMAND VALUE [TEXT]\n"
      "                             GenericSimpleMethod with these arguments\n"
      "  ping-once [HOST_ID [INSTANCE]]\n"
      "                             send one Ping (default: this host's identifier, the\n"
      "                             local trader and instance 0)\n"
      "\n"
      "Options:\n",
      ctlOptions(),
      "The operations are one-way multicasts: success means the datagram left this host.\n"
      "Exit status: 0 sent, 1 the send failed, 2 usage error.\n");
}

namespace {

// The two numbers are the least and most arguments after the command word: simple takes 2 or 3,
// ping-once 0 to 2. readCommandArguments indexes words by these limits, so change both together.
constexpr TalixTools::tCommandWord<tCtlCommand> kCtlCommands[] = {
    {"rebuild", tCtlCommand::kRebuild, 0, 0, nullptr},
    {"restart", tCtlCommand::kRestart, 0, 0, nullptr},
    {"logging", tCtlCommand::kLogging, 1, 1, "one argument: on or off"},
    {"simple", tCtlCommand::kSimple, 2, 3, "COMMAND VALUE [TEXT]"},
    {"ping-once", tCtlCommand::kPingOnce, 0, 2, "[HOST_ID [INSTANCE]]"},
};

// The arguments of the command, which SelectCommand has counted already.
std::string readCommandArguments(tCtlConfig& config, const std::vector<std::string>& words) {
  // words[0] is the command itself: "simple 5 7" gives count 2. The subtraction would wrap around
  // on an empty list.
  const size_t count = words.size() - 1;
  long long number = 0;
  switch (config.command) {
    case tCtlCommand::kRebuild:
    case tCtlCommand::kRestart:
      break;
    case tCtlCommand::kLogging:
      if (words[1] != "on" && words[1] != "off") return "logging takes one argument: on or off";
      // simpleValue and simpleText keep their defaults, so "logging on" fills the same fields as
      // "simple 1 0".
      config.simpleCommand = words[1] == "on" ? kSimpleLoggingOn : kSimpleLoggingOff;
      break;
    case tCtlCommand::kSimple:
      if (!ParseInteger(words[1], kInt32Min, kInt32Max, number))
        return "COMMAND must be a 32-bit integer";
      config.simpleCommand = static_cast<std::int32_t>(number);
      if (!ParseInteger(words[2], kInt32Min, kInt32Max, number))
        return "VALUE must be a 32-bit integer";
      config.simpleValue = static_cast<std::int32_t>(number);
      if (count == 3) config.simpleText = words[3];
      break;
    case tCtlCommand::kPingOnce:
      if (count >= 1) {
        // An empty pingHostId already means this host, so an empty argument would silently
        // announce the local identifier.
        if (words[1].empty()) return "HOST_ID must not be empty";
        config.pingHostId = words[1];
      }
      if (count == 2) {
        // The limits span the whole type, so a readable number is refused only when it does not
        // fit in 64 bits.
        if (!ParseInteger(words[2], std::numeric_limits<long long>::min(),
                          std::numeric_limits<long long>::max(), number))
          return "INSTANCE must be a 64-bit integer";
        config.pingInstance = number;
      }
      break;
  }
  return std::string();
}

std::string checkCtlWords(tCtlConfig& config, const std::vector<std::string>& words) {
  // Must come first: it sets config.command, on which both the argument reading and the --trader
  // rule depend.
  std::string error = TalixTools::SelectCommand(kCtlCommands, words, config.command);
  if (error.empty()) error = readCommandArguments(config, words);
  if (error.empty() && !config.pingTrader.empty() && config.command != tCtlCommand::kPingOnce)
    error = "--trader goes with ping-once";
  return error;
}

}  // namespace

tCtlParseResult ParseCtlArguments(const std::vector<std::string>& args) {
  return TalixTools::ParseCommandLine(args, ctlOptions(), &checkCtlWords);
}

}  // namespace TalixDiscoveryCtl
