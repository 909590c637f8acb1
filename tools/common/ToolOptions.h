// How a tool reads its command line: a table of options, one parser for
// every table, and what the parser gives back (run, show the help, or stop on
// a usage error, with the tool's own config).
//
// A tool lists its options once (name, short name, value, help line, where
// the value goes); ParseOptions walks the words and FormatOptionHelp writes
// the option lines of --help from the same table. Both are pure: no I/O, no
// exit. The words that are not options come back in order for the tool's own
// checks of its commands and arguments.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace TalixTools {

enum class tParseOutcome { kRun, kHelp, kUsageError };

template <class Config>
struct tParseResult {
  tParseOutcome outcome = tParseOutcome::kRun;
  Config config;
  std::string error;  // with kUsageError: one line, without the program name
};

// The result of a parse that stops on a usage error: message, one line.
template <class Config>
tParseResult<Config> UsageError(std::string message) {
  tParseResult<Config> result;
  result.outcome = tParseOutcome::kUsageError;
  result.error = std::move(message);
  return result;
}

// True for a dotted-quad IPv4 address.
bool IsIPv4(const std::string& text);

// Reads a decimal number (an optional leading '-') in [low, high]; false for
// anything else, out unchanged.
bool ParseInteger(const std::string& text, long long low, long long high, long long& out);

// Splits "--name=value" into name and value and returns true; any other word
// comes back whole in name, with value empty, and false.
bool SplitOptionWord(const std::string& word, std::string& name, std::string& value);

// True for a word the parser reads as an option: it starts with '-', is more
// than "-", and is not a negative number ("-5" is an argument).
bool IsOptionWord(const std::string& word);

// How an option is shown in --help.
struct tOptionText {
  const char* name = nullptr;       // "--address"
  const char* shortName = nullptr;  // "-q"; nullptr when there is none
  const char* valueName = nullptr;  // "ADDR"; nullptr for a flag, which takes no value
  const char* help = "";            // '\n' goes on with an indented line
};

// The option lines of --help for these options, with -h, --help last, the
// help texts in one column.
std::string FormatOptionLines(const std::vector<tOptionText>& options);

// One option of a tool.
template <class Config>
struct tOption {
  // Takes the option's value (empty for a flag) into config; gives the usage
  // error (one line naming the option), empty when the value is taken.
  using tStore =
      std::function<std::string(Config& config, const std::string& name, const std::string& value)>;

  tOptionText text;
  tStore store;
};

template <class Config>
using tOptionTable = std::vector<tOption<Config>>;

// The option lines of a tool's --help.
template <class Config>
std::string FormatOptionHelp(const tOptionTable<Config>& table) {
  std::vector<tOptionText> texts;
  for (const tOption<Config>& option : table) texts.push_back(option.text);
  return FormatOptionLines(texts);
}

// Reads args (the words after the program name) with table. An option's value
// is the next word or follows '=' ("--port=4300"); "--" ends the options;
// -h or --help gives kHelp at once. Every other word is appended to words in
// order. Never throws for bad input.
template <class Config>
tParseResult<Config> ParseOptions(const std::vector<std::string>& args,
                                  const tOptionTable<Config>& table,
                                  std::vector<std::string>& words) {
  tParseResult<Config> result;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      words.insert(words.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    if (!IsOptionWord(arg)) {
      words.push_back(arg);
      continue;
    }
    std::string name;
    std::string value;
    const bool inlineValue = SplitOptionWord(arg, name, value);
    if (name == "-h" || name == "--help") {
      if (inlineValue) return UsageError<Config>("option '" + name + "' takes no value");
      result.outcome = tParseOutcome::kHelp;
      return result;
    }
    const tOption<Config>* found = nullptr;
    for (const tOption<Config>& option : table)
      if (name == option.text.name || (option.text.shortName && name == option.text.shortName))
        found = &option;
    if (!found) return UsageError<Config>("unknown option '" + name + "'");
    const std::string longName = found->text.name;
    if (!found->text.valueName) {
      if (inlineValue) return UsageError<Config>("option '" + longName + "' takes no value");
    } else if (!inlineValue) {
      if (i + 1 >= args.size())
        return UsageError<Config>("option '" + longName + "' needs a value");
      value = args[++i];
    }
    std::string error = found->store(result.config, longName, value);
    if (!error.empty()) return UsageError<Config>(std::move(error));
  }
  return result;
}

// A tool's checks of the words that are not options (its command and
// arguments) and of how its options go together: takes what it needs into
// config and gives the usage error, empty when all is well.
template <class Config>
using tWordCheck = std::string (*)(Config& config, const std::vector<std::string>& words);

// A tool's whole command line: ParseOptions with table, then check on the
// words. Without a check, the tool takes no words: any is a usage error.
template <class Config>
tParseResult<Config> ParseCommandLine(const std::vector<std::string>& args,
                                      const tOptionTable<Config>& table,
                                      tWordCheck<Config> check = nullptr) {
  std::vector<std::string> words;
  tParseResult<Config> result = ParseOptions(args, table, words);
  if (result.outcome != tParseOutcome::kRun) return result;
  std::string error;
  if (check)
    error = check(result.config, words);
  else if (!words.empty())
    error = "unexpected argument '" + words.front() + "'";
  return error.empty() ? result : UsageError<Config>(std::move(error));
}

// A tool's --help: head (usage and description, ending with the heading of
// the options), the option lines of table, an empty line, then tail.
template <class Config>
std::string UsageText(const std::string& head, const tOptionTable<Config>& table,
                      const std::string& tail) {
  return head + FormatOptionHelp(table) + "\n" + tail;
}

// Stores for the common kinds of value.

// A flag: sets the member.
template <class Config>
typename tOption<Config>::tStore SetFlag(bool Config::*member) {
  return [member](Config& config, const std::string&, const std::string&) {
    config.*member = true;
    return std::string();
  };
}

// Any text; with whatIsNeeded, the empty text is refused ("--ior needs a
// reference").
template <class Config>
typename tOption<Config>::tStore StoreText(std::string Config::*member,
                                           const char* whatIsNeeded = nullptr) {
  return [member, whatIsNeeded](Config& config, const std::string& name, const std::string& value) {
    if (whatIsNeeded && value.empty()) return name + " needs " + whatIsNeeded;
    config.*member = value;
    return std::string();
  };
}

// A dotted-quad IPv4 address.
template <class Config>
typename tOption<Config>::tStore StoreIPv4(std::string Config::*member) {
  return [member](Config& config, const std::string& name, const std::string& value) {
    if (!IsIPv4(value)) return name + " must be an IPv4 address";
    config.*member = value;
    return std::string();
  };
}

// A decimal number in [low, high] ("of milliseconds" and such in unit).
template <class Config, class Number>
typename tOption<Config>::tStore StoreNumber(Number Config::*member, long long low, long long high,
                                             const char* unit = nullptr) {
  return
      [member, low, high, unit](Config& config, const std::string& name, const std::string& value) {
        long long number = 0;
        if (!ParseInteger(value, low, high, number))
          return name + " must be a number" + (unit ? std::string(" of ") + unit : std::string()) +
                 " from " + std::to_string(low) + " to " + std::to_string(high);
        config.*member = static_cast<Number>(number);
        return std::string();
      };
}

// A UDP port, 1 to 65535, kept as its decimal text.
template <class Config>
typename tOption<Config>::tStore StorePortText(std::string Config::*member) {
  return [member](Config& config, const std::string& name, const std::string& value) {
    long long port = 0;
    if (!ParseInteger(value, 1, 65535, port)) return name + " must be a number from 1 to 65535";
    config.*member = std::to_string(port);
    return std::string();
  };
}

}  // namespace TalixTools
