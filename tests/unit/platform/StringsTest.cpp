/*
 * Checks text conversion between UTF-8, UTF-16 and UTF-32 on two levels: the tString class with
 * KoStringToString, and the ConvertUTF functions. The latter advance the source and target
 * pointers passed to them, so the tests look at the result code together with where both pointers
 * stopped. That position is what lets a caller tell converted input from the rest. A pointer must
 * therefore be set back to its buffer before it serves another call from the start.
 */
#include <sstream>

#include "platform/ConvertUTF.h"
#include "platform/tString.h"

#include <gtest/gtest.h>

namespace {

using namespace KOPL;

// Builds the text from raw units with no conversion, so an expected value does not depend on the
// code under test.
tString units(std::initializer_list<unsigned short> list) {
  return tString(tString::tBase(list.begin(), list.end()));
}

// KoStringToString returns true when the text was cut short, not when it succeeded. What was
// converted before the cut is kept. Input of exactly kMaxConvertedUnits letters fits and gives
// false, while 5000 letters give true.
TEST(tStringTest, ConversionsStopAtTheLimitOrTheFirstIllegalSequence) {
  tString text;
  EXPECT_TRUE(KoStringToString(std::string(5000, 'a').c_str(), text));
  EXPECT_EQ(kMaxConvertedUnits, text.size());
  EXPECT_FALSE(KoStringToString(std::string(kMaxConvertedUnits, 'a').c_str(), text));
  EXPECT_EQ(kMaxConvertedUnits, text.size());

  // The literal is split because 'c' and 'd' are hex digits and would otherwise be read as part of
  // the \xFF escape.
  EXPECT_TRUE(
      KoStringToString("ab\xFF"
                       "cd",
                       text));
  EXPECT_EQ(tString("ab"), text);
  EXPECT_TRUE(KoStringToString("ab\xC3", text));  // ends inside a character
  EXPECT_EQ(tString("ab"), text);

  // UTF-16 to UTF-8 is limited in bytes: of 3000 two-byte characters 2047 fit.
  std::string narrow;
  const std::wstring wide(3000, L'\u00e9');
  EXPECT_TRUE(KoStringToString(tString(wide).c_str(), narrow));
  EXPECT_EQ(4094u, narrow.size());
  // The cast picks the overload for narrow input. Null counts as empty input, not as a cut, and
  // clears the 4094 bytes left from the call above.
  EXPECT_FALSE(KoStringToString(static_cast<const char*>(nullptr), narrow));
  EXPECT_EQ("", narrow);
}

TEST(tStringTest, SupplementaryCharactersBecomeSurrogatePairsAndComeBack) {
  const std::wstring wide = L"x\U0001F39B\u00e9";
  const tString text(wide);
  // U+1F39B less 0x10000 is 0xF39B; its upper ten bits 0x3C give 0xD83C and its lower ten bits
  // 0x39B give 0xDF9B.
  EXPECT_EQ(units({'x', 0xD83C, 0xDF9B, 0xE9}), text);
  EXPECT_EQ(wide, static_cast<std::wstring>(text));
  const std::string utf8 = text;
  EXPECT_EQ("x\xF0\x9F\x8E\x9B\xC3\xA9", utf8);
  EXPECT_EQ(text, tString(utf8));
  EXPECT_EQ(text, KoStringToString(utf8.c_str()));

  std::wostringstream out;
  // Both the object and its bare unit pointer must print as text; a pointer without an inserter of
  // its own would print as an address.
  out << text << L"|" << text.c_str();
  EXPECT_EQ(wide + L"|" + wide, out.str());
}

// Every Unicode scalar value survives UTF-32 -> UTF-8 -> UTF-16 -> UTF-32.
TEST(ConvertUTFTest, EveryScalarValueRoundTrips) {
  std::vector<UTF32> all;
  for (UTF32 c = 1; c <= 0x10FFFF; ++c) {
    // Surrogates are not scalar values, and strict conversion would stop at the first one.
    if (c < 0xD800 || c > 0xDFFF) all.push_back(c);
  }
  // Sized for the worst case, four bytes or two units a character, so no conversion here can run
  // out of room.
  std::vector<UTF8> utf8(all.size() * 4);
  std::vector<UTF16> utf16(all.size() * 2);
  std::vector<UTF32> back(all.size());

  const UTF32* s32 = all.data();
  UTF8* t8 = utf8.data();
  ASSERT_EQ(conversionOK,
            ConvertUTF32toUTF8(&s32, s32 + all.size(), &t8, t8 + utf8.size(), strictConversion));
  const UTF8* s8 = utf8.data();
  UTF16* t16 = utf16.data();
  // The end of one step's output, t8, bounds the input of the next.
  ASSERT_EQ(conversionOK, ConvertUTF8toUTF16(&s8, t8, &t16, t16 + utf16.size(), strictConversion));
  EXPECT_EQ(t8, s8);
  const UTF16* s16 = utf16.data();
  UTF32* tb = back.data();
  ASSERT_EQ(conversionOK, ConvertUTF16toUTF32(&s16, t16, &tb, tb + back.size(), strictConversion));
  EXPECT_EQ(all, std::vector<UTF32>(back.data(), tb));

  // And UTF-8 <-> UTF-32 directly, UTF-16 -> UTF-8 back to the same bytes.
  std::vector<UTF32> direct(all.size());
  s8 = utf8.data();
  UTF32* td = direct.data();
  ASSERT_EQ(conversionOK, ConvertUTF8toUTF32(&s8, t8, &td, td + direct.size(), strictConversion));
  EXPECT_EQ(all, direct);
  std::vector<UTF8> again(utf8.size());
  s16 = utf16.data();
  UTF8* ta = again.data();
  ASSERT_EQ(conversionOK, ConvertUTF16toUTF8(&s16, t16, &ta, ta + again.size(), strictConversion));
  // The form with four iterators also compares the lengths.
  EXPECT_TRUE(std::equal(utf8.data(), t8, again.data(), ta));
}

TEST(ConvertUTFTest, IllegalUtf8IsRejectedInEveryMode) {
  struct Case {
    const char* what;
    std::string bytes;
    bool legal;
  };
  // The illegal cases sit right at the limits: C1 BF would spell U+007F in two bytes, E0 9F BF
  // U+07FF in three, ED A0 80 is U+D800 and F4 90 80 80 is U+110000.
  const Case cases[] = {
      {"ascii", "A", true},
      {"two bytes", "\xC3\xA9", true},
      {"three bytes", "\xE2\x82\xAC", true},
      {"four bytes, highest", "\xF4\x8F\xBF\xBF", true},
      {"stray continuation", "\x80", false},
      {"overlong two", "\xC1\xBF", false},
      {"overlong three", "\xE0\x9F\xBF", false},
      {"overlong four", "\xF0\x8F\xBF\xBF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"five-byte lead", "\xF8\x88\x80\x80\x80", false},
      {"bad continuation", "\xE2\x28\xA1", false},
      {"truncated", "\xE2\x82", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto* begin = reinterpret_cast<const UTF8*>(c.bytes.data());
    const auto* end = begin + c.bytes.size();
    EXPECT_EQ(c.legal, isLegalUTF8Sequence(begin, end) != 0);
    // Lenient mode does not loosen the rules for UTF-8 input: both modes must refuse the same
    // sequences.
    for (ConversionFlags flags : {strictConversion, lenientConversion}) {
      UTF16 out[8];
      const UTF8* s = begin;
      UTF16* t = out;
      const ConversionResult result = ConvertUTF8toUTF16(&s, end, &t, out + 8, flags);
      if (c.legal) {
        EXPECT_EQ(conversionOK, result);
      } else {
        // Only failure is required, as the kinds of bad input need not share one result code.
        EXPECT_NE(conversionOK, result);
        EXPECT_EQ(begin, s);  // stopped before the offending sequence
        EXPECT_EQ(out, t);
      }
    }
  }
}

TEST(ConvertUTFTest, LenientModeReplacesWhatStrictModeRefuses) {
  struct Case {
    const char* what;
    std::vector<UTF32> input;
    ConversionResult strictResult;
    ConversionResult lenientResult;
    std::vector<UTF16> lenientOutput;
  };
  const Case cases[] = {
      {"lone surrogate", {'a', 0xD800, 'b'}, sourceIllegal, conversionOK, {'a', 0xFFFD, 'b'}},
      {"above U+10FFFF", {0x110000}, sourceIllegal, conversionOK, {0xFFFD}},
      {"plain", {'a', 0x10FFFF}, conversionOK, conversionOK, {'a', 0xDBFF, 0xDFFF}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (ConversionFlags flags : {strictConversion, lenientConversion}) {
      UTF16 out[8];
      const UTF32* s = c.input.data();
      UTF16* t = out;
      const ConversionResult result =
          ConvertUTF32toUTF16(&s, s + c.input.size(), &t, out + 8, flags);
      if (flags == strictConversion) {
        EXPECT_EQ(c.strictResult, result);
      } else {
        EXPECT_EQ(c.lenientResult, result);
        // Takes just the units written, up to where t stopped; the rest of out is uninitialized.
        EXPECT_EQ(c.lenientOutput, std::vector<UTF16>(out, t));
      }
    }
  }

  // UTF-16: an unpaired low surrogate is copied through in lenient mode; a
  // high surrogate at the very end means the source is exhausted.
  const UTF16 lowAlone[] = {'a', 0xDC00, 'b'};
  UTF32 out32[4];
  const UTF16* s16 = lowAlone;
  UTF32* t32 = out32;
  EXPECT_EQ(conversionOK,
            ConvertUTF16toUTF32(&s16, lowAlone + 3, &t32, out32 + 4, lenientConversion));
  EXPECT_EQ((std::vector<UTF32>{'a', 0xDC00, 'b'}), std::vector<UTF32>(out32, t32));
  s16 = lowAlone;
  t32 = out32;
  EXPECT_EQ(sourceIllegal,
            ConvertUTF16toUTF32(&s16, lowAlone + 3, &t32, out32 + 4, strictConversion));
  // The 'a' was converted and the pointer rests on the offending unit itself.
  EXPECT_EQ(lowAlone + 1, s16);
  const UTF16 highAtEnd[] = {'a', 0xD800};
  s16 = highAtEnd;
  t32 = out32;
  // Even lenient mode does not replace this unit: its low half may come with the next piece of
  // input, and the pointer stays on it so that a caller can resume there.
  EXPECT_EQ(sourceExhausted,
            ConvertUTF16toUTF32(&s16, highAtEnd + 2, &t32, out32 + 4, lenientConversion));
  EXPECT_EQ(highAtEnd + 1, s16);
}

TEST(ConvertUTFTest, FullTargetStopsBeforeTheCharacterThatDoesNotFit) {
  // A pair needs two units; with one left the source stays before it.
  const UTF32 input[] = {'a', 0x1F39B};
  UTF16 out[2];
  const UTF32* s = input;
  UTF16* t = out;
  EXPECT_EQ(targetExhausted, ConvertUTF32toUTF16(&s, input + 2, &t, out + 2, lenientConversion));
  // The 'a' is done and both pointers moved by one, so the call can be continued from here with a
  // fresh buffer.
  EXPECT_EQ(input + 1, s);
  EXPECT_EQ(out + 1, t);

  // Three UTF-8 bytes do not fit in two.
  const UTF16 euro[] = {0x20AC};
  UTF8 bytes[2];
  const UTF16* s16 = euro;
  UTF8* t8 = bytes;
  EXPECT_EQ(targetExhausted, ConvertUTF16toUTF8(&s16, euro + 1, &t8, bytes + 2, lenientConversion));
  EXPECT_EQ(euro, s16);
  EXPECT_EQ(bytes, t8);
}

// trailingBytesForUTF8 is indexed by the lead byte and does not judge it: a continuation byte such
// as BF gives 0, and FB and FF still give the lengths of five- and six-byte forms. Legality is
// tested separately.
TEST(ConvertUTFTest, TablesHoldTheReferenceValues) {
  EXPECT_EQ(0, trailingBytesForUTF8[0x7F]);
  EXPECT_EQ(0, trailingBytesForUTF8[0xBF]);
  EXPECT_EQ(1, trailingBytesForUTF8[0xC0]);
  EXPECT_EQ(2, trailingBytesForUTF8[0xEF]);
  EXPECT_EQ(3, trailingBytesForUTF8[0xF7]);
  EXPECT_EQ(4, trailingBytesForUTF8[0xFB]);
  EXPECT_EQ(5, trailingBytesForUTF8[0xFF]);
  // The sum of the marker bits of a four-byte sequence once shifted into place: (0xF0 << 18) +
  // (0x80 << 12) + (0x80 << 6) + 0x80.
  EXPECT_EQ(0x03C82080u, offsetsFromUTF8[3]);
  EXPECT_EQ(0xF0, firstByteMark[4]);
}

}  // namespace
