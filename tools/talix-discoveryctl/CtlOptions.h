// Command line of talix-discoveryctl: which control operation to send to the
// discovery group, and where the group is.
//
// ParseCtlArguments only reads the words it is given; the defaults that come
// from the preferences (group address and port, interface, local trader) are
// filled in later by the program, so every usage rule can be checked alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ToolOptions.h"

namespace TalixDiscoveryCtl {

// Commands of GenericSimpleMethod that switch the engine's detailed logging.
constexpr std::int32_t kSimpleLoggingOn = 1;
constexpr std::int32_t kSimpleLoggingOff = 2;

// Multicast time-to-live of the datagrams: 1 keeps them on the local network.
constexpr int kDefaultTtl = 1;
constexpr int kMaxTtl = 255;

enum class tCtlCommand {
  kRebuild,   // RebuildDatabase
  kRestart,   // ForceShutdown
  kLogging,   // GenericSimpleMethod(1 or 2, 0, "")
  kSimple,    // GenericSimpleMethod(command, value, text)
  kPingOnce,  // one Ping
};

struct tCtlConfig {
  tCtlCommand command = tCtlCommand::kRebuild;
  // Group and interface; empty = from the preferences.
  std::string address;
  std::string port;
  std::string interfaceAddress;
  int ttl = kDefaultTtl;
  bool quiet = false;  // no confirmation line on stdout
  // kLogging and kSimple: the arguments of GenericSimpleMethod.
  std::int32_t simpleCommand = 0;
  std::int32_t simpleValue = 0;
  std::string simpleText;
  // kPingOnce: empty host id = this host's; empty trader = the local trader.
  std::string pingHostId;
  std::int64_t pingInstance = 0;
  std::string pingTrader;
};

using tCtlParseResult = TalixTools::tParseResult<tCtlConfig>;

// Reads the arguments after the program name. Never throws for bad input: a
// usage fault comes back as kUsageError with a message naming the fault.
tCtlParseResult ParseCtlArguments(const std::vector<std::string>& args);

// The text of --help.
std::string CtlUsageText();

}  // namespace TalixDiscoveryCtl
