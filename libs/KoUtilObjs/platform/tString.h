// tString, the library's exchange form for text (UTF-16 code units), and the
// KoStringToString conversions between UTF-8, UTF-16 and UTF-32 (wchar_t).
//
// Every conversion that goes through the Unicode converters produces at most
// kMaxConvertedUnits units of its target form; input beyond that is dropped.
// Conversions never throw. A bool result is true when the conversion did not
// complete (the limit was reached, the input ends inside a character or holds
// an illegal sequence); the text converted up to that point is still stored.
#pragma once

#include <ostream>
#include <string>

// Longest result, in units of the target form, of one conversion.
constexpr size_t kMaxConvertedUnits = 4095;

// A string of UTF-16 code units and nothing else. It is a standard basic
// string of unsigned 16-bit units, so every string operation works on it.
class tString : public std::basic_string<unsigned short> {
 public:
  typedef std::basic_string<unsigned short> tBase;

  tString() = default;
  tString(const tBase& units) : tBase(units) {}
  tString(const unsigned short* units, size_type count) : tBase(units, count) {}

  // UTF-32 to UTF-16 (null gives the empty text).
  tString(const wchar_t* text);
  tString(const std::wstring& text);
  // UTF-8 to UTF-16 (null gives the empty text).
  tString(const char* text);
  tString(const std::string& text);

  tString& operator=(const wchar_t* text);
  tString& operator=(const std::wstring& text);
  tString& operator=(const char* text);
  tString& operator=(const std::string& text);

  // UTF-16 to UTF-32.
  operator std::wstring() const;
  // UTF-16 to UTF-8.
  operator std::string() const;
};

// Writes the text converted to a wide string.
std::wostream& operator<<(std::wostream& out, const tString& text);
// text: zero-terminated UTF-16; null writes nothing.
std::wostream& operator<<(std::wostream& out, const unsigned short* text);

// Sources are zero-terminated; a null source converts as the empty text.
// UTF-32 to UTF-16.
bool KoStringToString(const wchar_t* source, tString& target);
// UTF-8 to UTF-16.
bool KoStringToString(const char* source, tString& target);
// UTF-16 to UTF-32.
bool KoStringToString(const unsigned short* source, std::wstring& target);
// UTF-16 to UTF-8.
bool KoStringToString(const unsigned short* source, std::string& target);
// Plain copy; always false.
bool KoStringToString(const char* source, std::string& target);
// UTF-8 to UTF-16, returning the converted text.
tString KoStringToString(const char* source);

// Whole and strict conversions for texts that must not change on the way,
// such as paths: true only when every unit of the source is valid text (no
// illegal sequence, no unpaired surrogate, nothing above U+10FFFF) and all of
// it was converted; no length limit. On false the target is empty. A null
// source fails.
// UTF-32 to UTF-16.
bool KoConvertWhole(const wchar_t* source, tString& target);
// UTF-16 to UTF-8.
bool KoConvertWhole(const unsigned short* source, std::string& target);
