// Command line of talix-prefs: one command and its key (and value).
//
// ParsePrefsArguments only reads the words it is given; it touches no store.
// Words after the command are taken as they are, so a value may begin with '-'.
#pragma once

#include <string>
#include <vector>

#include "ToolOptions.h"

namespace TalixPrefs {

enum class tPrefsCommand { kRead, kWrite, kList, kClear };

struct tPrefsConfig {
  tPrefsCommand command = tPrefsCommand::kList;
  std::string key;    // read, write, clear: never empty
  std::string value;  // write; clear writes the empty text
  bool json = false;  // list --json
};

using tPrefsParseResult = TalixTools::tParseResult<tPrefsConfig>;

// Reads the arguments after the program name. Never throws for bad input.
tPrefsParseResult ParsePrefsArguments(const std::vector<std::string>& args);

// The text of --help.
std::string PrefsUsageText();

}  // namespace TalixPrefs
