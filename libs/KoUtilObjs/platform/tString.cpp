/*
 * Converts text between UTF-8, UTF-16 and UTF-32 by two routes. The KoStringToString functions
 * that change encoding are lenient and limited to a fixed stack buffer: they keep what was
 * produced and return true when the conversion was incomplete. KoConvertWhole is strict, sizes its
 * buffer for the worst case and returns true only on full success, so the two results have
 * opposite meanings. The tString constructors, assignments and conversion operators here use the
 * lenient route and drop its result, so overlong text is cut without notice.
 */
#include "platform/tString.h"

#include <cstring>
#include <cwchar>
#include <vector>

#include "platform/ConvertUTF.h"

namespace {

// Every conversion goes through a stack buffer of this many target units; the
// last one holds the terminating zero.
constexpr size_t kConversionBufferUnits = kMaxConvertedUnits + 1;

// The functions below reinterpret wchar_t pointers as UTF-32 pointers, which needs equal unit
// sizes.
static_assert(sizeof(wchar_t) == sizeof(KOPL::UTF32), "wchar_t must hold UTF-32");

// Counts units, not characters: a surrogate pair counts as two. The text must not be null, so
// callers replace or test null first.
size_t unitLength(const unsigned short* text) {
  size_t length = 0;
  while (text[length] != 0) ++length;
  return length;
}

// Runs convert over [source, source + length) into a buffer of
// kConversionBufferUnits Target units and stores what it produced in out.
// Returns true when the conversion did not complete.
template <class Source, class Target, class Out, class Convert>
bool convertThroughBuffer(const Source* source, size_t length, Out& out, Convert convert) {
  // The end passed to convert leaves one unit free, so the terminating zero fits even when the
  // conversion fills the buffer.
  Target buffer[kConversionBufferUnits];
  const Source* sourceIt = source;
  Target* targetIt = buffer;
  const KOPL::ConversionResult result =
      convert(&sourceIt, source + length, &targetIt, buffer + kConversionBufferUnits - 1,
              KOPL::lenientConversion);
  *targetIt = 0;
  // The source has been read completely before out changes, so it may point into out's own
  // storage.
  out.assign(reinterpret_cast<const typename Out::value_type*>(buffer), targetIt - buffer);
  // Invalid input and a full buffer both count as incomplete; out still holds the part converted
  // so far.
  return result != KOPL::conversionOK;
}

// Converts [source, source + length) strictly into out, which is sized for
// the worst case (maxPerUnit target units per source unit). True when all of
// it converted; a null source fails.
template <class Source, class Target, class Out, class Convert>
bool convertWhole(const Source* source, size_t length, size_t maxPerUnit, Out& out,
                  Convert convert) {
  if (source == nullptr) {
    out.clear();
    return false;
  }
  // Ten UTF-16 units going to UTF-8 reserve 30 bytes, so lack of room cannot be the reason for a
  // failure.
  std::vector<Target> buffer(length * maxPerUnit);
  const Source* sourceIt = source;
  Target* targetIt = buffer.data();
  const KOPL::ConversionResult result = convert(&sourceIt, source + length, &targetIt,
                                                targetIt + buffer.size(), KOPL::strictConversion);
  // Clearing out keeps a partial path from being taken for a whole one.
  if (result != KOPL::conversionOK) {
    out.clear();
    return false;
  }
  out.assign(reinterpret_cast<const typename Out::value_type*>(buffer.data()),
             static_cast<size_t>(targetIt - buffer.data()));
  return true;
}

}  // namespace

// Null is given length 0 because wcslen must not see it; convertWhole then refuses it, so null
// stays distinct from empty text.
bool KoConvertWhole(const wchar_t* source, tString& target) {
  // One UTF-32 unit becomes at most two UTF-16 units.
  return convertWhole<KOPL::UTF32, KOPL::UTF16>(reinterpret_cast<const KOPL::UTF32*>(source),
                                                source ? std::wcslen(source) : 0, 2, target,
                                                KOPL::ConvertUTF32toUTF16);
}

bool KoConvertWhole(const unsigned short* source, std::string& target) {
  // One UTF-16 unit becomes at most three bytes (a pair, two units, four).
  return convertWhole<KOPL::UTF16, KOPL::UTF8>(source, source ? unitLength(source) : 0, 3, target,
                                               KOPL::ConvertUTF16toUTF8);
}

bool KoStringToString(const wchar_t* source, tString& target) {
  // Unlike in KoConvertWhole, null counts as empty text here.
  if (source == nullptr) source = L"";
  return convertThroughBuffer<KOPL::UTF32, KOPL::UTF16>(
      reinterpret_cast<const KOPL::UTF32*>(source), std::wcslen(source), target,
      KOPL::ConvertUTF32toUTF16);
}

bool KoStringToString(const char* source, tString& target) {
  if (source == nullptr) source = "";
  return convertThroughBuffer<KOPL::UTF8, KOPL::UTF16>(reinterpret_cast<const KOPL::UTF8*>(source),
                                                       std::strlen(source), target,
                                                       KOPL::ConvertUTF8toUTF16);
}

bool KoStringToString(const unsigned short* source, std::wstring& target) {
  static const unsigned short kEmpty[1] = {0};
  if (source == nullptr) source = kEmpty;
  return convertThroughBuffer<KOPL::UTF16, KOPL::UTF32>(source, unitLength(source), target,
                                                        KOPL::ConvertUTF16toUTF32);
}

// The limit applies to the bytes produced, not the units read: 2000 units of three bytes each
// would need 6000 bytes and are cut.
bool KoStringToString(const unsigned short* source, std::string& target) {
  static const unsigned short kEmpty[1] = {0};
  if (source == nullptr) source = kEmpty;
  return convertThroughBuffer<KOPL::UTF16, KOPL::UTF8>(source, unitLength(source), target,
                                                       KOPL::ConvertUTF16toUTF8);
}

bool KoStringToString(const char* source, std::string& target) {
  // No encoding changes, so the bytes are copied unchecked and without a length limit; the false
  // below means complete.
  target = source == nullptr ? "" : source;
  return false;
}

// The completeness flag is lost here; callers that must notice cut text need the two-argument
// form.
tString KoStringToString(const char* source) {
  tString result;
  KoStringToString(source, result);
  return result;
}

tString::tString(const wchar_t* text) {
  KoStringToString(text, *this);
}
// Going through c_str() ends the text at the first embedded zero.
tString::tString(const std::wstring& text) {
  KoStringToString(text.c_str(), *this);
}
tString::tString(const char* text) {
  KoStringToString(text, *this);
}
tString::tString(const std::string& text) {
  KoStringToString(text.c_str(), *this);
}

tString& tString::operator=(const wchar_t* text) {
  KoStringToString(text, *this);
  return *this;
}
tString& tString::operator=(const std::wstring& text) {
  KoStringToString(text.c_str(), *this);
  return *this;
}
tString& tString::operator=(const char* text) {
  KoStringToString(text, *this);
  return *this;
}
// As in the constructor, text behind an embedded zero is dropped.
tString& tString::operator=(const std::string& text) {
  KoStringToString(text.c_str(), *this);
  return *this;
}

// The limit applies on the way out too, so a longer tString loses its end.
tString::operator std::wstring() const {
  std::wstring result;
  KoStringToString(c_str(), result);
  return result;
}

// Where a shortened result would be harmful, as with paths, KoConvertWhole reports the failure
// instead.
tString::operator std::string() const {
  std::string result;
  KoStringToString(c_str(), result);
  return result;
}

std::wostream& operator<<(std::wostream& out, const tString& text) {
  return out << static_cast<std::wstring>(text);
}

// Without this overload the stream would print the pointer's address, as it does for pointers to
// non-character types. Null writes nothing.
std::wostream& operator<<(std::wostream& out, const unsigned short* text) {
  if (text == nullptr) return out;
  std::wstring wide;
  KoStringToString(text, wide);
  return out << wide;
}
