// Unicode converters between UTF-8, UTF-16 and UTF-32.
//
// The routines follow the Unicode Consortium's published reference conversion
// algorithm: the same arguments, flags, results and behaviour. Each converter
// reads from *sourceStart up to sourceEnd and writes from *targetStart up to
// targetEnd, advancing both pointers past what it consumed and produced, and
// stops at the first problem:
//   - conversionOK:    the whole source was converted;
//   - sourceExhausted: the source ends inside a character (pointers stop before it);
//   - targetExhausted: the next character does not fit (pointers stop before it);
//   - sourceIllegal:   an illegal sequence (pointers stop before it).
// In lenient mode values that cannot be represented in the target form
// (unpaired surrogates in UTF-8/UTF-32 input, values above U+10FFFF) become
// U+FFFD; UTF-16 input with an unpaired surrogate is copied through. Overlong
// UTF-8 forms, UTF-8 encoded surrogates and values above U+10FFFF are always
// illegal in UTF-8 input. No function allocates, throws or keeps state.
#pragma once

namespace KOPL {

typedef unsigned int UTF32;    // at least 32 bits
typedef unsigned short UTF16;  // 16 bits
typedef unsigned char UTF8;    // 8 bits
typedef unsigned char Boolean;

enum ConversionResult {
  conversionOK = 0,
  sourceExhausted = 1,
  targetExhausted = 2,
  sourceIllegal = 3
};

enum ConversionFlags { strictConversion = 0, lenientConversion = 1 };

// Number of continuation bytes that follow a UTF-8 lead byte, by lead byte.
extern const char trailingBytesForUTF8[256];
// Magic values subtracted from a decoded UTF-8 buffer, by continuation count.
extern const UTF32 offsetsFromUTF8[6];
// Lead-byte marks for a UTF-8 sequence of the index's length.
extern const UTF8 firstByteMark[7];

ConversionResult ConvertUTF8toUTF16(const UTF8** sourceStart, const UTF8* sourceEnd,
                                    UTF16** targetStart, UTF16* targetEnd, ConversionFlags flags);
ConversionResult ConvertUTF16toUTF8(const UTF16** sourceStart, const UTF16* sourceEnd,
                                    UTF8** targetStart, UTF8* targetEnd, ConversionFlags flags);
ConversionResult ConvertUTF8toUTF32(const UTF8** sourceStart, const UTF8* sourceEnd,
                                    UTF32** targetStart, UTF32* targetEnd, ConversionFlags flags);
ConversionResult ConvertUTF32toUTF8(const UTF32** sourceStart, const UTF32* sourceEnd,
                                    UTF8** targetStart, UTF8* targetEnd, ConversionFlags flags);
ConversionResult ConvertUTF16toUTF32(const UTF16** sourceStart, const UTF16* sourceEnd,
                                     UTF32** targetStart, UTF32* targetEnd, ConversionFlags flags);
ConversionResult ConvertUTF32toUTF16(const UTF32** sourceStart, const UTF32* sourceEnd,
                                     UTF16** targetStart, UTF16* targetEnd, ConversionFlags flags);

// True when the UTF-8 sequence that starts at source is complete before
// sourceEnd and legal. source must be below sourceEnd.
Boolean isLegalUTF8Sequence(const UTF8* source, const UTF8* sourceEnd);

}  // namespace KOPL
