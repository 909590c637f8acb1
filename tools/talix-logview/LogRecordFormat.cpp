/*
 * Decides whether a log record is shown and renders it either as a terminal line or as a JSON
 * object. Text fields of the terminal line are stripped of trailing line ends and escaped before
 * they are joined, while the JSON form carries them as received. Null strings count as empty
 * throughout.
 */
#include "LogRecordFormat.h"

#include <cstdio>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ToolText.h"

namespace TalixLogView {

namespace {

// The result may point into text, so the string must outlive its use; FormatLine therefore keeps
// the escaped file name in a variable.
const char* OrDash(const std::string& text) {
  return text.empty() ? "-" : text.c_str();
}

const char* OrEmpty(const char* text) {
  return text != nullptr ? text : "";
}

// Reset of every terminal attribute.
constexpr const char* kColorReset = "\x1b[0m";

}  // namespace

// Value 5 has no name of its own and comes out as "SEV5".
std::string SeverityName(long severity) {
  switch (severity) {
    case 0:
      return "INFO";
    case 1:
      return "TRACE";
    case 2:
      return "DEBUG";
    case 3:
      return "WARNING";
    case 4:
      return "ERROR";
    case 6:
      return "CRITICAL";
    default:
      return "SEV" + std::to_string(severity);
  }
}

bool PassesFilters(const Talix::tLogEvent& event, const tLogViewConfig& config) {
  if (!config.host.empty() && config.host != OrEmpty(event.mHost.in())) return false;
  if (!config.component.empty() && config.component != OrEmpty(event.mComponent.in())) {
    return false;
  }
  return static_cast<long>(event.mSeverity) >= config.minSeverity;
}

std::string EscapeForTerminal(const char* text) {
  // Trailing line ends go first, because the escaping below would otherwise treat them as part of
  // the text.
  std::string_view raw = OrEmpty(text);
  while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.remove_suffix(1);
  return TalixTools::EscapeForTerminal(raw);
}

std::string FormatLine(const Talix::tLogEvent& event, bool color) {
  const std::string fields[] = {
      EscapeForTerminal(event.mTime.in()),      EscapeForTerminal(event.mHost.in()),
      EscapeForTerminal(event.mModule.in()),    EscapeForTerminal(event.mThread.in()),
      EscapeForTerminal(event.mComponent.in()),
  };
  std::string line;
  for (const std::string& field : fields) {
    line += OrDash(field);
    line += ' ';
  }
  line += SeverityName(event.mSeverity);
  line += ' ';
  const std::string file = EscapeForTerminal(event.mFile.in());
  line += OrDash(file);
  line += ':' + std::to_string(event.mLine) + ' ';
  line += EscapeForTerminal(event.mText.in());

  // The mask drops bits above the 24 colour bits, so a colour whose low 24 bits are zero counts as
  // none. 0xFF8000 gives 255;128;0.
  const unsigned long rgb = static_cast<unsigned long>(event.mColor) & 0xFFFFFFul;
  if (!color || rgb == 0) return line;
  // The longest sequence, with three values of 255, takes 19 characters and the terminator.
  char escape[32];
  std::snprintf(escape, sizeof escape, "\x1b[38;2;%lu;%lu;%lum", (rgb >> 16) & 0xFF,
                (rgb >> 8) & 0xFF, rgb & 0xFF);
  return escape + line + kColorReset;
}

std::string FormatJson(const Talix::tLogEvent& event) {
  const nlohmann::json object = {
      {"time", OrEmpty(event.mTime.in())},
      {"host", OrEmpty(event.mHost.in())},
      {"module", OrEmpty(event.mModule.in())},
      {"thread", OrEmpty(event.mThread.in())},
      {"thread_id", static_cast<long>(event.mThreadID)},
      {"component", OrEmpty(event.mComponent.in())},
      {"severity", static_cast<long>(event.mSeverity)},
      {"severity_name", SeverityName(event.mSeverity)},
      {"file", OrEmpty(event.mFile.in())},
      {"line", static_cast<long>(event.mLine)},
      {"color", static_cast<long>(event.mColor)},
      {"text", OrEmpty(event.mText.in())},
  };
  return TalixTools::DumpJson(object);
}

}  // namespace TalixLogView
