#include "PrefsOptions.h"

#include "ToolText.h"

namespace TalixPrefs {
namespace {

constexpr auto usageError = &TalixTools::UsageError<tPrefsConfig>;

struct tCommandWords {
  const char* name;
  tPrefsCommand command;
  size_t arguments;  // words after the command
};

constexpr tCommandWords kCommands[] = {
    {"read", tPrefsCommand::kRead, 1},
    {"write", tPrefsCommand::kWrite, 2},
    {"clear", tPrefsCommand::kClear, 1},
    {"list", tPrefsCommand::kList, 0},
};

}  // namespace

std::string PrefsUsageText() {
  return "usage: talix-prefs read KEY\n"
         "       talix-prefs write KEY VALUE\n"
         "       talix-prefs list [--json]\n"
         "       talix-prefs clear KEY\n"
         "Reads and sets the preferences shared by every Talix program of this user\n"
         "($XDG_CONFIG_HOME/com.ostrel.talix/preferences.sqlite). Keys are paths such as\n"
         "Logging/NetworkEnabled; an empty value means \"not set\".\n"
         "Exit status: 0 success, 1 key not set (read) or a store that cannot be read or\n"
         "written, 2 usage error.\n";
}

tPrefsParseResult ParsePrefsArguments(const std::vector<std::string>& args) {
  tPrefsParseResult result;
  if (args.empty()) return usageError("missing command");
  const std::string& command = args[0];
  if (command == "--help" || command == "-h" || command == "help") {
    result.outcome = TalixTools::tParseOutcome::kHelp;
    return result;
  }
  tPrefsConfig& config = result.config;
  for (const tCommandWords& entry : kCommands) {
    if (command != entry.name) continue;
    config.command = entry.command;
    std::vector<std::string> words(args.begin() + 1, args.end());
    if (entry.command == tPrefsCommand::kList && !words.empty() && words[0] == "--json") {
      config.json = true;
      words.erase(words.begin());
    }
    if (words.size() != entry.arguments) return usageError("wrong arguments for " + command);
    if (entry.arguments == 0) return result;
    config.key = words[0];
    if (config.key.empty()) return usageError("empty key");
    if (entry.arguments == 2) config.value = words[1];
    // The store keeps UTF-8 text only: anything else is the user's mistake.
    if (!TalixTools::IsWellFormedUtf8(config.key) || !TalixTools::IsWellFormedUtf8(config.value))
      return usageError("keys and values must be UTF-8 text");
    return result;
  }
  return usageError("unknown command " + command);
}

}  // namespace TalixPrefs
