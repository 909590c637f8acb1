#include "CtlOptions.h"

#include <limits>

#include "ToolCommon.h"

namespace TalixDiscoveryCtl {
namespace {

using TalixTools::IsIPv4;
using TalixTools::ParseInteger;

constexpr auto usageError = &TalixTools::UsageError<tCtlConfig>;

constexpr long long kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr long long kInt32Max = std::numeric_limits<std::int32_t>::max();

}  // namespace

std::string CtlUsageText() {
  return "Usage: talix-discoveryctl [OPTIONS] COMMAND [ARGUMENTS]\n"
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
         "Options:\n"
         "  --address ADDR   discovery group address (default: setting Talix/Multicast/Discovery)\n"
         "  --port PORT      discovery group port (default: setting "
         "Talix/Multicast/DiscoveryPort)\n"
         "  --interface IP   IPv4 address of the interface to send on (default: the stored\n"
         "                   multicast interface, Discovery/IPAddressOnTalixSubNet)\n"
         "  --ttl N          multicast time-to-live, 0 to 255 (default 1)\n"
         "  --trader IOR     ping-once: the trader reference to announce (default: the\n"
         "                   preference TradingService/IOR)\n"
         "  -q, --quiet      print nothing on success\n"
         "  -h, --help       show this text\n"
         "\n"
         "The operations are one-way multicasts: success means the datagram left this host.\n"
         "Exit status: 0 sent, 1 the send failed, 2 usage error.\n";
}

tCtlParseResult ParseCtlArguments(const std::vector<std::string>& args) {
  tCtlParseResult result;
  tCtlConfig& config = result.config;
  std::vector<std::string> words;
  bool haveTrader = false;

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") {
      result.outcome = tCtlParseResult::eOutcome::kHelp;
      return result;
    }
    if (arg == "-q" || arg == "--quiet") {
      config.quiet = true;
      continue;
    }
    if (arg == "--") {  // the rest are arguments (a TEXT or VALUE may begin with '-')
      words.insert(words.end(), args.begin() + i + 1, args.end());
      break;
    }
    const bool looksNegative = arg.size() > 1 && arg[0] == '-' && arg[1] >= '0' && arg[1] <= '9';
    if (arg.size() > 1 && arg[0] == '-' && !looksNegative) {
      std::string name;
      std::string value;
      const bool haveValue = TalixTools::SplitOptionWord(arg, name, value);
      if (name != "--address" && name != "--port" && name != "--interface" && name != "--ttl" &&
          name != "--trader")
        return usageError("unknown option '" + name + "'");
      if (!haveValue) {
        if (i + 1 >= args.size()) return usageError("option '" + name + "' needs a value");
        value = args[++i];
      }
      long long number = 0;
      if (name == "--address") {
        if (!IsIPv4(value)) return usageError("--address must be an IPv4 address");
        config.address = value;
      } else if (name == "--port") {
        if (!ParseInteger(value, 1, 65535, number))
          return usageError("--port must be a number from 1 to 65535");
        config.port = std::to_string(number);
      } else if (name == "--interface") {
        if (!IsIPv4(value)) return usageError("--interface must be an IPv4 address");
        config.interfaceAddress = value;
      } else if (name == "--ttl") {
        if (!ParseInteger(value, 0, kMaxTtl, number))
          return usageError("--ttl must be a number from 0 to " + std::to_string(kMaxTtl));
        config.ttl = static_cast<int>(number);
      } else {
        if (value.empty()) return usageError("--trader needs a reference");
        config.pingTrader = value;
        haveTrader = true;
      }
      continue;
    }
    words.push_back(arg);
  }

  if (words.empty())
    return usageError("no command given (rebuild, restart, logging, simple or ping-once)");
  const std::string& command = words[0];
  const size_t count = words.size() - 1;
  long long number = 0;
  if (command == "rebuild" || command == "restart") {
    config.command = command == "rebuild" ? eCtlCommand::kRebuild : eCtlCommand::kRestart;
    if (count != 0) return usageError(command + " takes no argument");
  } else if (command == "logging") {
    config.command = eCtlCommand::kLogging;
    if (count != 1 || (words[1] != "on" && words[1] != "off"))
      return usageError("logging takes one argument: on or off");
    config.simpleCommand = words[1] == "on" ? kSimpleLoggingOn : kSimpleLoggingOff;
  } else if (command == "simple") {
    config.command = eCtlCommand::kSimple;
    if (count < 2 || count > 3) return usageError("simple takes COMMAND VALUE [TEXT]");
    if (!ParseInteger(words[1], kInt32Min, kInt32Max, number))
      return usageError("COMMAND must be a 32-bit integer");
    config.simpleCommand = static_cast<std::int32_t>(number);
    if (!ParseInteger(words[2], kInt32Min, kInt32Max, number))
      return usageError("VALUE must be a 32-bit integer");
    config.simpleValue = static_cast<std::int32_t>(number);
    if (count == 3) config.simpleText = words[3];
  } else if (command == "ping-once") {
    config.command = eCtlCommand::kPingOnce;
    if (count > 2) return usageError("ping-once takes [HOST_ID [INSTANCE]]");
    if (count >= 1) {
      if (words[1].empty()) return usageError("HOST_ID must not be empty");
      config.pingHostId = words[1];
    }
    if (count == 2) {
      if (!ParseInteger(words[2], std::numeric_limits<long long>::min(),
                        std::numeric_limits<long long>::max(), number))
        return usageError("INSTANCE must be a 64-bit integer");
      config.pingInstance = number;
    }
  } else {
    return usageError("unknown command '" + command + "'");
  }
  if (haveTrader && config.command != eCtlCommand::kPingOnce)
    return usageError("--trader goes with ping-once");
  return result;
}

}  // namespace TalixDiscoveryCtl
