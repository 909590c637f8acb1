/*
 * Defines the command line of talix-web as one option table. ParseWebArguments and WebUsageText
 * both pass that table to the shared tool helpers, so an option added there is both parsed and
 * listed in the help.
 */
#include "WebOptions.h"

#include "ToolCommon.h"

namespace TalixWeb {
namespace {

// --listen ADDR:PORT or ADDR alone (the default port).
std::string storeListen(tWebConfig& config, const std::string& name, const std::string& word) {
  const std::string refused = name + " needs ADDR[:PORT] with an IPv4 address and a port 0..65535";
  const size_t colon = word.find(':');
  const std::string address = word.substr(0, colon);
  if (!TalixTools::IsIPv4(address)) return refused;
  long long port = kDefaultWebPort;
  if (colon != std::string::npos &&
      !TalixTools::ParseInteger(word.substr(colon + 1), 0, 65535, port))
    return refused;
  // Stored only after both parts have passed, so a refused word leaves config unchanged. The
  // returned string is the error text, empty on success.
  config.listenAddress = address;
  config.port = static_cast<std::uint16_t>(port);
  return std::string();
}

// Built on the first call and then reused, so the returned reference stays valid until the program
// exits.
const TalixTools::tOptionTable<tWebConfig>& webOptions() {
  static const TalixTools::tOptionTable<tWebConfig> table = {
      {{"--listen", nullptr, "ADDR[:PORT]",
        "address and port to serve on (default 127.0.0.1:8642;\n"
        "port 0 lets the system choose and prints it)"},
       &storeListen},
      {{"--interface", nullptr, "ADDR",
        "join the discovery and log groups on this address\n"
        "(default: setting Discovery/IPAddressOnTalixSubNet)"},
       TalixTools::StoreIPv4(&tWebConfig::interfaceAddress)},
  };
  return table;
}

}  // namespace

tWebParseResult ParseWebArguments(const std::vector<std::string>& args) {
  return TalixTools::ParseCommandLine(args, webOptions());
}

std::string WebUsageText() {
  return TalixTools::UsageText(
      "Usage: talix-web [OPTIONS]\n"
      "Serve a read-only web page of the Talix network: the hosts, the offers by type\n"
      "and a live strip of arrivals, departures and network log records.\n"
      "\n"
      "Options:\n",
      webOptions(),
      "Pages: / (the network), /events (server-sent events), /api/ (JSON),\n"
      "/metrics (the discovery service's figures).\n"
      "Exit status: 0 stopped by SIGINT or SIGTERM, 1 cannot serve or join, 2 usage error.\n");
}

}  // namespace TalixWeb
