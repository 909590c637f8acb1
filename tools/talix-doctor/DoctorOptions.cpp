/*
 * Describes the command line in one option table, from which both the parser and the usage text
 * are produced, so an option added there is accepted and documented together.
 */
#include "DoctorOptions.h"

#include "ToolCommon.h"

namespace TalixDoctor {
namespace {

// Built on the first call and then shared. The numeric bounds come from the constants (0 to 600
// seconds), but the default of 8 in the help text is typed by hand and must follow
// kDefaultListenS.
const TalixTools::tOptionTable<tDoctorConfig>& doctorOptions() {
  static const TalixTools::tOptionTable<tDoctorConfig> table = {
      {{"--json", nullptr, nullptr, "one JSON object: healthy, findings [{check, text, fix}]"},
       TalixTools::SetFlag(&tDoctorConfig::json)},
      {{"--listen", nullptr, "SECONDS",
        "listen on the discovery group this long (default 8,\n"
        "a little over one ping period; 0 = do not listen)"},
       TalixTools::StoreNumber(&tDoctorConfig::listenSeconds, 0,
                               static_cast<long long>(kMaxListenS), "seconds")},
  };
  return table;
}

}  // namespace

std::string DoctorUsageText() {
  return TalixTools::UsageText(
      "Usage: talix-doctor [--json] [--listen SECONDS]\n"
      "Look for what keeps this host from the Talix network and say how to fix it.\n"
      "\n"
      "Reads what the discovery service and talix-relay publish in the runtime folder,\n"
      "the preferences, the links and the kernel's group memberships, and listens on\n"
      "the discovery group itself. Prints one line per finding with its fix.\n"
      "\n",
      doctorOptions(), "Exit status: 0 healthy, 1 findings, 2 usage error.\n");
}

tDoctorParseResult ParseDoctorArguments(const std::vector<std::string>& args) {
  return TalixTools::ParseCommandLine(args, doctorOptions());
}

}  // namespace TalixDoctor
