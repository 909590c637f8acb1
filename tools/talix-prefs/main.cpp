// talix-prefs: read, write, list and clear the system's shared preferences.
//
//   talix-prefs read KEY          prints the value; exit 1 when it is not set
//   talix-prefs write KEY VALUE   stores the value
//   talix-prefs list [--json]     every key that is set, with its value
//   talix-prefs clear KEY         writes the empty text (read as "not set")
//
// Exit status: 0 success, 1 key not set (read), 2 usage error or a store that
// cannot be read or written (one line on stderr).
#include <ace/Log_Msg.h>
#include <ace/Log_Msg_Callback.h>
#include <ace/Log_Record.h>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ToolText.h"
#include "platform/CKoRegistry.h"

namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitNotSet = 1;
constexpr int kExitUsageOrStore = 2;

enum class tCommand { kHelp, kRead, kWrite, kList, kClear };

struct tConfig {
  tCommand command = tCommand::kHelp;
  std::string key;
  std::string value;
  bool json = false;
};

const char* const kUsage =
    "usage: talix-prefs read KEY\n"
    "       talix-prefs write KEY VALUE\n"
    "       talix-prefs list [--json]\n"
    "       talix-prefs clear KEY\n"
    "Reads and sets the preferences shared by every Talix program of this user\n"
    "($XDG_CONFIG_HOME/com.ostrel.talix/preferences.sqlite). Keys are paths such as\n"
    "Logging/NetworkEnabled; an empty value means \"not set\".\n"
    "Exit status: 0 success, 1 key not set (read), 2 usage error or store failure.\n";

// Parses argv into config; returns an error text, empty on success.
std::string parse(int argc, char** argv, tConfig& config) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return "missing command";
  const std::string& command = args[0];
  if (command == "--help" || command == "-h" || command == "help") {
    config.command = tCommand::kHelp;
    return "";
  }
  if (command == "read" && args.size() == 2) {
    config.command = tCommand::kRead;
    config.key = args[1];
  } else if (command == "write" && args.size() == 3) {
    config.command = tCommand::kWrite;
    config.key = args[1];
    config.value = args[2];
  } else if (command == "clear" && args.size() == 2) {
    config.command = tCommand::kClear;
    config.key = args[1];
  } else if (command == "list" && (args.size() == 1 || (args.size() == 2 && args[1] == "--json"))) {
    config.command = tCommand::kList;
    config.json = args.size() == 2;
  } else if (command == "read" || command == "write" || command == "clear" || command == "list") {
    return "wrong arguments for " + command;
  } else {
    return "unknown command " + command;
  }
  if (config.command != tCommand::kList && config.key.empty()) return "empty key";
  return "";
}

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
  std::cerr << "talix-prefs: " << text << std::endl;
  return kExitUsageOrStore;
}

int run(const tConfig& config) {
  LogCollector log;
  CKoRegistry registry;
  switch (config.command) {
    case tCommand::kHelp:
      std::cout << kUsage;
      return kExitSuccess;
    case tCommand::kRead: {
      const std::string value = registry.FindStringEntry(config.key, "", 0);
      if (value.empty()) return kExitNotSet;
      std::cout << value << std::endl;
      return kExitSuccess;
    }
    case tCommand::kWrite:
    case tCommand::kClear:
      if (registry.AddStringEntry(config.key, config.value) != 0) {
        return fail("cannot write " + config.key + ": " + log.reason());
      }
      return kExitSuccess;
    case tCommand::kList: {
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
      return kExitSuccess;
    }
  }
  return kExitUsageOrStore;
}

}  // namespace

int main(int argc, char** argv) {
  tConfig config;
  const std::string error = parse(argc, argv, config);
  if (!error.empty()) {
    std::cerr << "talix-prefs: " << error << " (see talix-prefs --help)" << std::endl;
    return kExitUsageOrStore;
  }
  return run(config);
}
