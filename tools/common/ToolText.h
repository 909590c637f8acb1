// How the command-line tools show text that did not come from themselves.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace TalixTools {

// Text that did not come from this program (from a remote trader, the
// network log, the preferences) made safe to write to a terminal, for every
// human-mode output of the tools: each byte of a C0 control (newline and tab
// included, so no value can forge a line), DEL, and each byte that is not
// part of well-formed UTF-8 becomes \xNN; each C1 control (U+0080 to U+009F,
// which some terminals obey like ESC sequences) becomes \u00NN. Everything
// else, well-formed multi-byte characters included, stays as it is.
std::string EscapeForTerminal(std::string_view text);

// True when text is well-formed UTF-8 throughout (as above: no stray or
// overlong bytes, surrogates or values past U+10FFFF).
bool IsWellFormedUtf8(std::string_view text);

// The JSON text of value (indent as nlohmann's dump: -1 for one line). Bytes
// that are not well-formed UTF-8 become U+FFFD instead of ending the output
// with an exception, so one hostile value cannot suppress a whole listing.
std::string DumpJson(const nlohmann::json& value, int indent = -1);

}  // namespace TalixTools
