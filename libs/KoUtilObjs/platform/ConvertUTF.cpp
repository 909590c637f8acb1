// Unicode conversions, written from the algorithm of the Unicode Consortium's
// reference converter (see ConvertUTF.h for the contract).
#include "platform/ConvertUTF.h"

namespace KOPL {
namespace {

// U+FFFD encodes as three UTF-8 bytes, which is why the converters below set length to 3 whenever
// they substitute it.
constexpr UTF32 kReplacementChar = 0x0000FFFD;
constexpr UTF32 kMaxBmp = 0x0000FFFF;
constexpr UTF32 kMaxUtf16 = 0x0010FFFF;
constexpr UTF32 kMaxLegalUtf32 = 0x0010FFFF;
constexpr UTF32 kHighSurrogateStart = 0xD800;
constexpr UTF32 kHighSurrogateEnd = 0xDBFF;
constexpr UTF32 kLowSurrogateStart = 0xDC00;
constexpr UTF32 kLowSurrogateEnd = 0xDFFF;
// Each surrogate carries ten bits of the character number left after kHalfBase is taken off, so
// this shift and kHalfMask split and rejoin the two halves.
constexpr int kHalfShift = 10;
constexpr UTF32 kHalfBase = 0x0010000;
constexpr UTF32 kHalfMask = 0x3FF;
// Used together with kByteMark: the mark sets bit 7 and the mask clears bit 6, leaving the
// 10xxxxxx form of a continuation byte.
constexpr UTF32 kByteMask = 0xBF;
constexpr UTF32 kByteMark = 0x80;

bool isSurrogate(UTF32 ch) {
  return ch >= kHighSurrogateStart && ch <= kLowSurrogateEnd;
}
bool isHighSurrogate(UTF32 ch) {
  return ch >= kHighSurrogateStart && ch <= kHighSurrogateEnd;
}
bool isLowSurrogate(UTF32 ch) {
  return ch >= kLowSurrogateStart && ch <= kLowSurrogateEnd;
}

// Number of UTF-8 bytes for ch; 0 when ch is beyond the Unicode range.
int utf8Length(UTF32 ch) {
  // The limits are the first values that no longer fit 7, 11 and 16 payload bits. Surrogates are
  // not singled out: they count as three bytes, so a caller that refuses them has to test first.
  if (ch < 0x80) return 1;
  if (ch < 0x800) return 2;
  if (ch < 0x10000) return 3;
  if (ch <= kMaxLegalUtf32) return 4;
  return 0;
}

// Writes ch as length bytes of UTF-8 at target (the caller checked the room).
void writeUtf8(UTF32 ch, int length, UTF8* target) {
  // Fills from the last byte backwards, because the low six bits of ch belong there; what remains
  // after the shifts goes into the lead byte. For U+20AC with length 3 this writes AC, then 82,
  // then 2 | E0 = E2.
  for (int i = length - 1; i > 0; --i) {
    target[i] = static_cast<UTF8>((ch | kByteMark) & kByteMask);
    ch >>= 6;
  }
  target[0] = static_cast<UTF8>(ch | firstByteMark[length]);
}

// Whether the length bytes at source form one legal UTF-8 character: right
// continuation bytes, no overlong form, no surrogate, nothing above U+10FFFF.
bool isLegalUTF8(const UTF8* source, int length) {
  // trailingBytesForUTF8 also holds 4 and 5, so callers can pass lengths 5 and 6. They are refused
  // here, before decodeUtf8 sees them.
  if (length < 1 || length > 4) return false;
  const UTF8 lead = source[0];
  // With a length of 1 the byte must be ASCII. A stray continuation byte has a table entry of 0,
  // so it arrives here and is refused.
  if (length == 1) return lead < 0x80;
  // Continuation bytes beyond the second: 80..BF.
  for (int i = 2; i < length; ++i) {
    if (source[i] < 0x80 || source[i] > 0xBF) return false;
  }
  // The second byte's range depends on the lead byte.
  const UTF8 second = source[1];
  // The upper bound is common to all lead bytes; the switch adds the lower bound and, for ED and
  // F4, a tighter upper one.
  if (second > 0xBF) return false;
  // Each special lead byte cuts off one bad range: E0 A0 80 is U+0800, the first character that
  // needs three bytes; ED 9F BF is U+D7FF, just below the surrogates; F4 8F BF BF is U+10FFFF, the
  // last character.
  switch (lead) {
    case 0xE0:
      if (second < 0xA0) return false;  // overlong 3-byte form
      break;
    case 0xED:
      if (second < 0x80 || second > 0x9F) return false;  // surrogates
      break;
    case 0xF0:
      if (second < 0x90) return false;  // overlong 4-byte form
      break;
    case 0xF4:
      if (second < 0x80 || second > 0x8F) return false;  // above U+10FFFF
      break;
    default:
      if (second < 0x80) return false;
  }
  // C0 and C1 could only spell values up to 7F (C1 BF), which have a one-byte form.
  if (lead >= 0x80 && lead < 0xC2) return false;  // stray continuation or overlong 2-byte
  if (lead > 0xF4) return false;
  return true;
}

// Decodes one legal UTF-8 character of extra + 1 bytes at source.
UTF32 decodeUtf8(const UTF8* source, int extra) {
  // Adds the raw bytes with their marker bits still in place and removes all markers in one
  // subtraction at the end. For C3 A9: (C3 << 6) + A9 = 3169, less 3080 gives E9. The bytes must
  // have passed isLegalUTF8, as nothing is checked here.
  UTF32 ch = 0;
  for (int i = 0; i <= extra; ++i) {
    ch += source[i];
    if (i < extra) ch <<= 6;
  }
  return ch - offsetsFromUTF8[extra];
}

}  // namespace

const char trailingBytesForUTF8[256] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5};

// Each entry is the sum of the marker bits, shifted as decodeUtf8 shifts them. For one
// continuation byte that is (C0 << 6) + 80 = 3080; for two, (E0 << 12) + (80 << 6) + 80 = E2080.
const UTF32 offsetsFromUTF8[6] = {0x00000000UL, 0x00003080UL, 0x000E2080UL,
                                  0x03C82080UL, 0xFA082080UL, 0x82082080UL};

// Indexed by total length, not by continuation count. The zero at index 1 lets writeUtf8 store an
// ASCII byte unchanged.
const UTF8 firstByteMark[7] = {0x00, 0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};

Boolean isLegalUTF8Sequence(const UTF8* source, const UTF8* sourceEnd) {
  // Reads the lead byte before comparing with sourceEnd, hence the need for a non-empty range. The
  // length test must precede isLegalUTF8, which takes no end pointer and would read past a cut-off
  // character.
  const int length = trailingBytesForUTF8[*source] + 1;
  if (length > sourceEnd - source) return false;
  return isLegalUTF8(source, length);
}

ConversionResult ConvertUTF32toUTF16(const UTF32** sourceStart, const UTF32* sourceEnd,
                                     UTF16** targetStart, UTF16* targetEnd, ConversionFlags flags) {
  ConversionResult result = conversionOK;
  const UTF32* source = *sourceStart;
  UTF16* target = *targetStart;
  while (source < sourceEnd) {
    // Room is tested before the character is looked at, so a full target reports targetExhausted
    // even when the next value is illegal.
    if (target >= targetEnd) {
      result = targetExhausted;
      break;
    }
    UTF32 ch = *source;
    if (ch <= kMaxBmp) {
      if (isSurrogate(ch)) {
        if (flags == strictConversion) {
          result = sourceIllegal;
          break;
        }
        ch = kReplacementChar;
      }
      *target++ = static_cast<UTF16>(ch);
    } else if (ch > kMaxLegalUtf32) {
      // Values above U+10FFFF have no surrogate pair: strict mode stops in front of them, lenient
      // mode writes one replacement unit.
      if (flags == strictConversion) {
        result = sourceIllegal;
        break;
      }
      *target++ = static_cast<UTF16>(kReplacementChar);
    } else {
      // A pair is written whole or not at all, so a single free unit is left unused and source
      // stays on this character.
      if (targetEnd - target < 2) {
        result = targetExhausted;
        break;
      }
      // U+1F600 less 10000 is F600; its upper ten bits, 3D, give D83D and its lower ten, 200, give
      // DE00.
      ch -= kHalfBase;
      *target++ = static_cast<UTF16>((ch >> kHalfShift) + kHighSurrogateStart);
      *target++ = static_cast<UTF16>((ch & kHalfMask) + kLowSurrogateStart);
    }
    ++source;
  }
  *sourceStart = source;
  *targetStart = target;
  return result;
}

// Reads one UTF-16 character at *source (advancing it), combining a surrogate
// pair. Returns conversionOK or the problem (source left unchanged then).
static ConversionResult readUtf16(const UTF16*& source, const UTF16* sourceEnd,
                                  ConversionFlags flags, UTF32& ch) {
  const UTF16* next = source;
  ch = *next++;
  if (isHighSurrogate(ch)) {
    // The second half may arrive with the caller's next buffer, so this is reported in lenient
    // mode too, and a high surrogate at the very end of the text is never converted.
    if (next >= sourceEnd) return sourceExhausted;
    const UTF32 ch2 = *next;
    if (isLowSurrogate(ch2)) {
      // Reverses the split: for D83D DE00, (3D << 10) + 200 + 10000 = 1F600.
      ch = ((ch - kHighSurrogateStart) << kHalfShift) + (ch2 - kLowSurrogateStart) + kHalfBase;
      ++next;
    } else if (flags == strictConversion) {
      return sourceIllegal;
    }
  } else if (flags == strictConversion && isLowSurrogate(ch)) {
    return sourceIllegal;
  }
  source = next;
  return conversionOK;
}

ConversionResult ConvertUTF16toUTF32(const UTF16** sourceStart, const UTF16* sourceEnd,
                                     UTF32** targetStart, UTF32* targetEnd, ConversionFlags flags) {
  ConversionResult result = conversionOK;
  const UTF16* source = *sourceStart;
  UTF32* target = *targetStart;
  while (source < sourceEnd) {
    const UTF16* oldSource = source;
    UTF32 ch = 0;
    result = readUtf16(source, sourceEnd, flags, ch);
    if (result != conversionOK) break;
    if (target >= targetEnd) {
      // readUtf16 has already moved past the character, so step back; otherwise a caller that
      // resumes with more room would lose it.
      source = oldSource;
      result = targetExhausted;
      break;
    }
    *target++ = ch;
  }
  *sourceStart = source;
  *targetStart = target;
  return result;
}

ConversionResult ConvertUTF16toUTF8(const UTF16** sourceStart, const UTF16* sourceEnd,
                                    UTF8** targetStart, UTF8* targetEnd, ConversionFlags flags) {
  ConversionResult result = conversionOK;
  const UTF16* source = *sourceStart;
  UTF8* target = *targetStart;
  while (source < sourceEnd) {
    const UTF16* oldSource = source;
    UTF32 ch = 0;
    result = readUtf16(source, sourceEnd, flags, ch);
    if (result != conversionOK) break;
    int length = utf8Length(ch);
    if (length == 0) {
      length = 3;
      ch = kReplacementChar;
    }
    // Tested against the full encoded length, so the output never ends in a partial character.
    if (targetEnd - target < length) {
      source = oldSource;
      result = targetExhausted;
      break;
    }
    writeUtf8(ch, length, target);
    target += length;
  }
  *sourceStart = source;
  *targetStart = target;
  return result;
}

ConversionResult ConvertUTF32toUTF8(const UTF32** sourceStart, const UTF32* sourceEnd,
                                    UTF8** targetStart, UTF8* targetEnd, ConversionFlags flags) {
  ConversionResult result = conversionOK;
  const UTF32* source = *sourceStart;
  UTF8* target = *targetStart;
  while (source < sourceEnd) {
    UTF32 ch = *source;
    // Lenient mode lets a surrogate through to utf8Length, and it is written as an ordinary
    // three-byte value.
    if (flags == strictConversion && isSurrogate(ch)) {
      result = sourceIllegal;
      break;
    }
    int length = utf8Length(ch);
    bool illegal = false;
    // A value beyond the range does not stop the loop, whatever the flags: U+FFFD is written,
    // source moves on, and sourceIllegal is kept as the result unless targetExhausted later
    // replaces it.
    if (length == 0) {
      length = 3;
      ch = kReplacementChar;
      illegal = true;
    }
    if (targetEnd - target < length) {
      result = targetExhausted;
      break;
    }
    writeUtf8(ch, length, target);
    target += length;
    ++source;
    if (illegal) result = sourceIllegal;
  }
  *sourceStart = source;
  *targetStart = target;
  return result;
}

ConversionResult ConvertUTF8toUTF16(const UTF8** sourceStart, const UTF8* sourceEnd,
                                    UTF16** targetStart, UTF16* targetEnd, ConversionFlags flags) {
  ConversionResult result = conversionOK;
  const UTF8* source = *sourceStart;
  UTF16* target = *targetStart;
  while (source < sourceEnd) {
    const int extra = trailingBytesForUTF8[*source];
    // The character needs extra + 1 bytes. E2 82 at the end has extra 2 and 2 bytes left, so it is
    // sourceExhausted. This comes before the legality test, so a cut-off sequence is reported as
    // incomplete even if its bytes are already wrong.
    if (extra >= sourceEnd - source) {
      result = sourceExhausted;
      break;
    }
    // Applies in both modes: flags does not soften malformed UTF-8 input.
    if (!isLegalUTF8(source, extra + 1)) {
      result = sourceIllegal;
      break;
    }
    UTF32 ch = decodeUtf8(source, extra);
    if (target >= targetEnd) {
      result = targetExhausted;
      break;
    }
    if (ch <= kMaxBmp) {
      if (isSurrogate(ch)) {
        if (flags == strictConversion) {
          result = sourceIllegal;
          break;
        }
        ch = kReplacementChar;
      }
      *target++ = static_cast<UTF16>(ch);
    } else if (ch > kMaxUtf16) {
      if (flags == strictConversion) {
        result = sourceIllegal;
        break;
      }
      *target++ = static_cast<UTF16>(kReplacementChar);
    } else {
      // The earlier test secured only one unit; a character above U+FFFF needs two.
      if (targetEnd - target < 2) {
        result = targetExhausted;
        break;
      }
      ch -= kHalfBase;
      *target++ = static_cast<UTF16>((ch >> kHalfShift) + kHighSurrogateStart);
      *target++ = static_cast<UTF16>((ch & kHalfMask) + kLowSurrogateStart);
    }
    // Advances only after the output is written, so every break above leaves source at the start
    // of the unconverted character.
    source += extra + 1;
  }
  *sourceStart = source;
  *targetStart = target;
  return result;
}

ConversionResult ConvertUTF8toUTF32(const UTF8** sourceStart, const UTF8* sourceEnd,
                                    UTF32** targetStart, UTF32* targetEnd, ConversionFlags flags) {
  ConversionResult result = conversionOK;
  const UTF8* source = *sourceStart;
  UTF32* target = *targetStart;
  while (source < sourceEnd) {
    const int extra = trailingBytesForUTF8[*source];
    if (extra >= sourceEnd - source) {
      result = sourceExhausted;
      break;
    }
    if (!isLegalUTF8(source, extra + 1)) {
      result = sourceIllegal;
      break;
    }
    UTF32 ch = decodeUtf8(source, extra);
    // Must come before source advances, so that the character is still there for a call with more
    // room.
    if (target >= targetEnd) {
      result = targetExhausted;
      break;
    }
    source += extra + 1;
    if (ch <= kMaxLegalUtf32) {
      if (isSurrogate(ch)) {
        if (flags == strictConversion) {
          source -= extra + 1;
          result = sourceIllegal;
          break;
        }
        ch = kReplacementChar;
      }
      *target++ = ch;
    } else {
      result = sourceIllegal;
      *target++ = kReplacementChar;
    }
  }
  *sourceStart = source;
  *targetStart = target;
  return result;
}

}  // namespace KOPL
