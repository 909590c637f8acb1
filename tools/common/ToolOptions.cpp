/*
 * Holds the parts of command-line reading that do not depend on a tool's config type: checks of
 * values, splitting of option words and the layout of the help lines. The templates in the header
 * call them.
 */
#include "ToolOptions.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace TalixTools {
namespace {

std::string labelOf(const tOptionText& option) {
  std::string label = option.shortName ? std::string(option.shortName) + ", " : std::string();
  label += option.name;
  if (option.valueName) label += std::string(" ") + option.valueName;
  return label;
}

}  // namespace

bool IsIPv4(const std::string& text) {
  in_addr address{};
  return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool ParseInteger(const std::string& text, long long low, long long high, long long& out) {
  // The digits are checked first because strtoll would also take leading spaces, a '+' or trailing
  // text; a lone "-" fails as its size equals sign.
  const size_t sign = (!text.empty() && text[0] == '-') ? 1 : 0;
  if (text.size() == sign || text.find_first_not_of("0123456789", sign) != std::string::npos)
    return false;
  // strtoll reports overflow only through errno and never clears it.
  errno = 0;
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (errno != 0 || value < low || value > high) return false;
  out = value;
  return true;
}

bool SplitOptionWord(const std::string& word, std::string& name, std::string& value) {
  // The first '=' splits, so "--a=b=c" gives the value "b=c".
  const size_t eq = word.find('=');
  if (word.compare(0, 2, "--") != 0 || eq == std::string::npos) {
    name = word;
    value.clear();
    return false;
  }
  name = word.substr(0, eq);
  value = word.substr(eq + 1);
  return true;
}

bool IsOptionWord(const std::string& word) {
  if (word.size() < 2 || word[0] != '-') return false;
  return !(word[1] >= '0' && word[1] <= '9');
}

std::string FormatOptionLines(const std::vector<tOptionText>& options) {
  std::vector<tOptionText> all = options;
  tOptionText help;
  help.name = "--help";
  help.shortName = "-h";
  help.help = "show this text";
  all.push_back(help);

  size_t width = 0;
  for (const tOptionText& option : all) width = std::max(width, labelOf(option).size());
  // Matches where help texts start: with "-h, --help" (10 characters) the longest label, that is
  // after 14 columns.
  const std::string indent(2 + width + 2, ' ');
  std::string text;
  for (const tOptionText& option : all) {
    const std::string label = labelOf(option);
    text += "  " + label + std::string(width - label.size() + 2, ' ');
    for (const char* c = option.help; *c; ++c) {
      text += *c;
      if (*c == '\n') text += indent;
    }
    text += '\n';
  }
  return text;
}

}  // namespace TalixTools
