#include "DoctorOptions.h"

#include "ToolCommon.h"

namespace TalixDoctor {
namespace {

constexpr auto usageError = &TalixTools::UsageError<tDoctorConfig>;

}  // namespace

std::string DoctorUsageText() {
  return "Usage: talix-doctor [--json] [--listen SECONDS]\n"
         "Look for what keeps this host from the Talix network and say how to fix it.\n"
         "\n"
         "Reads what the discovery service and talix-relay publish in the runtime folder,\n"
         "the preferences, the links and the kernel's group memberships, and listens on\n"
         "the discovery group itself. Prints one line per finding with its fix.\n"
         "\n"
         "  --json             one JSON object: healthy, findings [{check, text, fix}]\n"
         "  --listen SECONDS   listen on the discovery group this long (default 8,\n"
         "                     a little over one ping period; 0 = do not listen)\n"
         "  -h, --help         show this text\n"
         "\n"
         "Exit status: 0 healthy, 1 findings, 2 usage error.\n";
}

tDoctorParseResult ParseDoctorArguments(const std::vector<std::string>& args) {
  tDoctorParseResult result;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") {
      result.outcome = TalixTools::tParseOutcome::kHelp;
      return result;
    }
    if (arg == "--json") {
      result.config.json = true;
      continue;
    }
    std::string name, value;
    const bool haveValue = TalixTools::SplitOptionWord(arg, name, value);
    if (name == "--listen") {
      if (!haveValue) {
        if (i + 1 >= args.size()) return usageError("option '--listen' needs a value");
        value = args[++i];
      }
      long long secondsValue = 0;
      if (!TalixTools::ParseInteger(value, 0, static_cast<long long>(kMaxListenS), secondsValue))
        return usageError("--listen must be a number of seconds from 0 to " +
                          std::to_string(static_cast<int>(kMaxListenS)));
      result.config.listenSeconds = static_cast<double>(secondsValue);
      continue;
    }
    if (!arg.empty() && arg[0] == '-') return usageError("unknown option '" + name + "'");
    return usageError("unexpected argument '" + arg + "'");
  }
  return result;
}

}  // namespace TalixDoctor
