// How talix-logview shows one record: the filter, the human line and the JSON object.
#pragma once

#include <string>

#include <Talix.hh>

#include "LogViewOptions.h"

namespace TalixLogView {

// The display name of a severity: INFO, TRACE, DEBUG, WARNING, ERROR, CRITICAL, or "SEV<n>" for
// a value the log facility never produces.
std::string SeverityName(long severity);

// True when the record passes the --host, --component and --min-severity filters.
bool PassesFilters(const Talix::tLogEvent& event, const tLogViewConfig& config);

// A text from the network made safe for a terminal: trailing line ends removed, the rest
// escaped as TalixTools::EscapeForTerminal does (C0, DEL, C1, bytes that are not UTF-8), so no
// record can drive the terminal.
std::string EscapeForTerminal(const char* text);

// One line without its line end: time, host, module, thread, component, severity name,
// file:line, text; an empty field shows as "-". With color set and a non-zero record colour, the
// line is wrapped in a 24-bit foreground escape (the colour read as 0xRRGGBB) and a reset.
std::string FormatLine(const Talix::tLogEvent& event, bool color);

// One JSON object without its line end: time, host, module, thread, thread_id, component,
// severity, severity_name, file, line, color, text. Text that is not UTF-8 is replaced
// character by character, never rejected.
std::string FormatJson(const Talix::tLogEvent& event);

}  // namespace TalixLogView
