#include "ToolText.h"

#include <cstdio>

namespace TalixTools {

namespace {

constexpr unsigned char kDelete = 0x7f;
constexpr char32_t kFirstC1 = 0x80;
constexpr char32_t kLastC1 = 0x9f;

// The length of the well-formed UTF-8 sequence at the start of text (1 to 4)
// and its code point; 0 when text does not start with one (a stray
// continuation byte, an overlong form, a surrogate, a value past U+10FFFF or
// a sequence cut short).
std::size_t wellFormedSequence(std::string_view text, char32_t& codePoint) {
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80;   // the range of the second byte, which rules out
  unsigned char high = 0xbf;  // overlong forms, surrogates and values past U+10FFFF
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  } else if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    codePoint = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    codePoint = lead & 0x0f;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    codePoint = lead & 0x07;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(i);
    if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xbf)) return 0;
    codePoint = (codePoint << 6) | (next & 0x3f);
  }
  return length;
}

void appendEscaped(std::string& out, const char* format, unsigned value) {
  char escaped[8];
  std::snprintf(escaped, sizeof escaped, format, value);
  out += escaped;
}

}  // namespace

std::string EscapeForTerminal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    char32_t codePoint = 0;
    const std::size_t length = wellFormedSequence(text, codePoint);
    if (length == 0) {
      appendEscaped(out, "\\x%02x", static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    if (codePoint < 0x20 || codePoint == kDelete) {
      appendEscaped(out, "\\x%02x", static_cast<unsigned>(codePoint));
    } else if (codePoint >= kFirstC1 && codePoint <= kLastC1) {
      appendEscaped(out, "\\u%04x", static_cast<unsigned>(codePoint));
    } else {
      out.append(text.data(), length);
    }
    text.remove_prefix(length);
  }
  return out;
}

bool IsWellFormedUtf8(std::string_view text) {
  while (!text.empty()) {
    char32_t codePoint = 0;
    const std::size_t length = wellFormedSequence(text, codePoint);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

std::string DumpJson(const nlohmann::json& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace TalixTools
