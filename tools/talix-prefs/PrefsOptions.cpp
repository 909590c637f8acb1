/*
 * Turns the words after the program name into a tPrefsConfig, a help outcome or a usage error, and
 * supplies the help text. The command word is looked up in a table that also bounds how many words
 * may follow it. The key and value are then checked in turn, and the first failed check returns
 * its error at once. No state is kept between calls.
 */
#include "PrefsOptions.h"

#include "ToolCommands.h"
#include "ToolText.h"

namespace TalixPrefs {
namespace {

constexpr auto usageError = &TalixTools::UsageError<tPrefsConfig>;

// The words after the command are taken as they are (list's --json aside),
// and the errors keep this tool's own wording.
constexpr TalixTools::tCommandWord<tPrefsCommand> kCommands[] = {
    {"read", tPrefsCommand::kRead, 1, 1, "KEY"},
    {"write", tPrefsCommand::kWrite, 2, 2, "KEY VALUE"},
    {"clear", tPrefsCommand::kClear, 1, 1, "KEY"},
    {"list", tPrefsCommand::kList, 0, 0, nullptr},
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
  // Help counts only as the first word: `read --help` asks for the key "--help".
  if (command == "--help" || command == "-h" || command == "help") {
    result.outcome = TalixTools::tParseOutcome::kHelp;
    return result;
  }
  const TalixTools::tCommandWord<tPrefsCommand>* entry =
      TalixTools::FindCommandWord(kCommands, command);
  if (!entry) return usageError("unknown command " + command);
  tPrefsConfig& config = result.config;
  config.command = entry->command;
  std::vector<std::string> words(args.begin() + 1, args.end());
  // The flag is removed before the count below, so `list --json` leaves 0 words and passes, while
  // `list --json x` leaves 1 and is refused.
  if (entry->command == tPrefsCommand::kList && !words.empty() && words[0] == "--json") {
    config.json = true;
    words.erase(words.begin());
  }
  if (!entry->Takes(words.size())) return usageError("wrong arguments for " + command);
  if (words.empty()) return result;
  config.key = words[0];
  // An empty value is allowed, unlike an empty key: `write KEY ""` yields the same key and value
  // as `clear KEY`.
  if (config.key.empty()) return usageError("empty key");
  if (words.size() == 2) config.value = words[1];
  // The store keeps UTF-8 text only: anything else is the user's mistake.
  if (!TalixTools::IsWellFormedUtf8(config.key) || !TalixTools::IsWellFormedUtf8(config.value))
    return usageError("keys and values must be UTF-8 text");
  return result;
}

}  // namespace TalixPrefs
