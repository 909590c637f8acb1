#include "WebOptions.h"

#include "ToolCommon.h"

namespace TalixWeb {
namespace {

tWebParseResult usageError(std::string message) {
  return TalixTools::UsageError<tWebConfig>(std::move(message));
}

// ADDR:PORT or ADDR alone (the default port).
bool parseListen(const std::string& word, tWebConfig& config) {
  const size_t colon = word.find(':');
  const std::string address = word.substr(0, colon);
  if (!TalixTools::IsIPv4(address)) return false;
  long long port = kDefaultWebPort;
  if (colon != std::string::npos &&
      !TalixTools::ParseInteger(word.substr(colon + 1), 0, 65535, port))
    return false;
  config.listenAddress = address;
  config.port = static_cast<std::uint16_t>(port);
  return true;
}

}  // namespace

tWebParseResult ParseWebArguments(const std::vector<std::string>& args) {
  tWebParseResult result;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name, value;
    const bool inlineValue = TalixTools::SplitOptionWord(args[i], name, value);
    if (name == "--help" || name == "-h") {
      if (inlineValue) return usageError("--help takes no value");
      result.outcome = tWebParseResult::eOutcome::kHelp;
      return result;
    }
    if (name != "--listen" && name != "--interface")
      return usageError("unknown argument '" + args[i] + "'");
    if (!inlineValue) {
      if (i + 1 >= args.size()) return usageError(name + " needs a value");
      value = args[++i];
    }
    if (name == "--listen") {
      if (!parseListen(value, result.config))
        return usageError("--listen needs ADDR[:PORT] with an IPv4 address and a port 0..65535");
    } else {
      if (!TalixTools::IsIPv4(value)) return usageError("--interface needs an IPv4 address");
      result.config.interfaceAddress = value;
    }
  }
  return result;
}

std::string WebUsageText() {
  return "Usage: talix-web [OPTIONS]\n"
         "Serve a read-only web page of the Talix network: the hosts, the offers by type\n"
         "and a live strip of arrivals, departures and network log records.\n"
         "\n"
         "Options:\n"
         "  --listen ADDR[:PORT]  address and port to serve on (default 127.0.0.1:8642;\n"
         "                        port 0 lets the system choose and prints it)\n"
         "  --interface ADDR      join the discovery and log groups on this address\n"
         "                        (default: setting Discovery/IPAddressOnTalixSubNet)\n"
         "  -h, --help            show this help\n"
         "\n"
         "Pages: / (the network), /events (server-sent events), /api/ (JSON),\n"
         "/metrics (the discovery service's figures).\n"
         "Exit status: 0 stopped by SIGINT or SIGTERM, 1 cannot serve or join, 2 usage error.\n";
}

}  // namespace TalixWeb
