// A strict, allocation-free walk over CDR data that a request's arguments must
// pass before the ORB's own unmarshalling sees them. The ORB's decoders keep
// parts of a malformed string or object reference when they give up, so every
// datagram that reached them malformed would cost memory; this walk rejects
// such data first. Narrow strings in ISO 8859-1 or UTF-8 (code points up to
// U+00FF), wide strings in UTF-16 with paired surrogates, and object
// references whose IIOP profiles and well-known components decode.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Miop {

class CCdrCheck {
 public:
  // Walks [base + offset, base + size); alignment is counted from base.
  CCdrCheck(const std::uint8_t* base, std::size_t size, std::size_t offset, bool littleEndian,
            std::uint32_t charCodeSet, std::uint32_t wcharCodeSet);

  // Each returns false (and stays false) when the data does not hold the item.
  bool Octet(std::uint8_t* value = nullptr);
  bool Boolean();
  bool UShort(std::uint16_t* value = nullptr);
  bool ULong(std::uint32_t* value = nullptr);
  bool ULongLong();
  bool String();     // narrow string in the request's char code set
  bool RawString();  // narrow string with no code set (ids, host names)
  bool WString();    // wide string in the request's wchar code set
  bool OctetSequence();
  bool PrimitiveSequence(std::size_t elementSize);  // long, float, ...
  bool BooleanSequence();
  bool WStringSequence();
  bool ObjectReference();

  bool ok() const { return mOk; }
  bool AtEnd() const { return mOk && mAt == mSize; }

 private:
  bool Align(std::size_t alignment);
  bool Take(std::size_t octets, const std::uint8_t** at = nullptr);
  bool Fail() { return mOk = false; }
  // A NUL-terminated text with no NUL inside; its octets and length.
  bool TerminatedText(const std::uint8_t** text, std::uint32_t* length);
  // Runs check on the encapsulation of the next octet sequence.
  template <class Check>
  bool Encapsulated(Check check);
  bool Profile(std::uint32_t tag);
  bool Components();
  bool Component();

  const std::uint8_t* mBase;
  std::size_t mSize;
  std::size_t mAt;
  bool mLittle;
  std::uint32_t mCharCodeSet;
  std::uint32_t mWcharCodeSet;
  int mDepth = 0;
  bool mOk = true;
};

}  // namespace Miop
