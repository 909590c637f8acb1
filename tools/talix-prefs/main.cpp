// talix-prefs: read, write, list and clear the system's shared preferences.
//
//   talix-prefs read KEY          prints the value; exit 1 when it is not set
//   talix-prefs write KEY VALUE   stores the value
//   talix-prefs list [--json]     every key that is set, with its value
//   talix-prefs clear KEY         writes the empty text (read as "not set")
//
// Exit status: 0 success, 1 key not set (read) or a store that cannot be read
// or written (one line on stderr), 2 usage error.
#include <ace/Log_Msg.h>
#include <ace/Log_Msg_Callback.h>
#include <ace/Log_Record.h>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "PrefsOptions.h"
#include "ToolExit.h"
#include "ToolText.h"
#include "platform/CKoRegistry.h"

namespace {

using namespace TalixPrefs;

using TalixTools::kExitFailed;
using TalixTools::kExitOk;

const char* const kProgram = "talix-prefs";

// Keeps the registry's framework log lines so that a failure is reported in
// the tool's own single line.
class LogCollector : public ACE_Log_Msg_Callback {
 public:
  LogCollector() {
    ACE_LOG_MSG->msg_callback(this);
    ACE_LOG_MSG->set_flags(ACE_Log_Msg::MSG_CALLBACK);
    ACE_LOG_MSG->clr_flags(ACE_Log_Msg::STDERR);
  }
  ~LogCollector() override { ACE_LOG_MSG->msg_callback(nullptr); }
  void log(ACE_Log_Record& record) override {
    std::string line = record.msg_data();
    while (!line.empty() && line.back() == '\n') line.pop_back();
    mLast = line;
  }
  std::string reason() const { return mLast.empty() ? "the store refused the value" : mLast; }

 private:
  std::string mLast;
};

int fail(const std::string& text) {
  std::cerr << kProgram << ": " << text << std::endl;
  return kExitFailed;
}

int run(const tPrefsConfig& config) {
  LogCollector log;
  CKoRegistry registry;
  switch (config.command) {
    case tPrefsCommand::kRead: {
      const std::string value = registry.FindStringEntry(config.key, "", 0);
      if (value.empty()) return kExitFailed;
      std::cout << value << std::endl;
      return kExitOk;
    }
    case tPrefsCommand::kWrite:
    case tPrefsCommand::kClear:
      if (registry.AddStringEntry(config.key, config.value) != 0) {
        return fail("cannot write " + config.key + ": " + log.reason());
      }
      return kExitOk;
    case tPrefsCommand::kList: {
      CKoRegistry::tEntries entries;
      if (CKoRegistry::ListEntries(entries) != 0) return fail(log.reason());
      if (config.json) {
        nlohmann::json object = nlohmann::json::object();
        for (const auto& entry : entries) object[entry.first] = entry.second;
        std::cout << TalixTools::DumpJson(object, 2) << std::endl;
      } else {
        // One key a line whatever the values hold (the all-users' store is
        // written by someone else); `read` gives a value as stored.
        for (const auto& entry : entries)
          std::cout << TalixTools::EscapeForTerminal(entry.first) << '\t'
                    << TalixTools::EscapeForTerminal(entry.second) << '\n';
        std::cout.flush();
      }
      return kExitOk;
    }
  }
  return kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
  const tPrefsParseResult parsed =
      ParsePrefsArguments(std::vector<std::string>(argv + 1, argv + argc));
  const int early = TalixTools::FinishParse(kProgram, parsed, &PrefsUsageText);
  if (early != TalixTools::kRunTool) return early;
  return run(parsed.config);
}
