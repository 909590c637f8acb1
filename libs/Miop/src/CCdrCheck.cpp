// Strict CDR walk used before unmarshalling group request arguments.
#include <Miop/CCdrCheck.h>
#include <Miop/GiopRequest.h>

namespace Miop {
namespace {

// Walks CDR data in place and tells whether it is well formed, without building values from it.
// The readers share one position, mAt: Align and Take move it, the primitive readers sit on those
// two, and strings, sequences and object references sit on the primitives. A nested encapsulation
// gets a checker of its own. Nothing but the position tells one field from the next, so the calls
// have to follow the order in which the data was marshalled.
const std::uint32_t kCodeSetUtf8 = 0x05010001;  // accepted for narrow strings too
const std::uint32_t kMaxProfiles = 64;          // profiles of one object reference
const int kMaxEncapsulationDepth = 4;           // nesting of encapsulations

// Well-formed UTF-8 whose code points all fit ISO 8859-1.
bool utf8InLatin1(const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] < 0x80) continue;
    // Lead octets C2 and C3 cover U+0080 to U+00FF: U+00E9 is C3 A9 and passes, while the euro
    // sign, E2 82 AC, is refused at its first octet.
    if ((p[i] == 0xC2 || p[i] == 0xC3) && i + 1 < n && (p[i + 1] & 0xC0) == 0x80) {
      ++i;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

CCdrCheck::CCdrCheck(const std::uint8_t* base, std::size_t size, std::size_t offset,
                     bool littleEndian, std::uint32_t charCodeSet, std::uint32_t wcharCodeSet)
    : mBase(base),
      mSize(size),
      mAt(offset),
      mLittle(littleEndian),
      mCharCodeSet(charCodeSet),
      mWcharCodeSet(wcharCodeSet) {
  // An offset past the end would make mSize - mAt wrap to a huge count, so the walk starts out
  // failed and Take tests mOk before it subtracts.
  if (offset > size) mOk = false;
}

bool CCdrCheck::Align(std::size_t alignment) {
  // Rounds up as counted from mBase, not from a memory address: position 5 with alignment 4 gives
  // (5 + 3) / 4 * 4 = 8.
  const std::size_t aligned = (mAt + alignment - 1) / alignment * alignment;
  if (aligned > mSize) return Fail();
  mAt = aligned;
  return true;
}

bool CCdrCheck::Take(std::size_t octets, const std::uint8_t** at) {
  if (!mOk || octets > mSize - mAt) return Fail();
  if (at) *at = mBase + mAt;
  mAt += octets;
  return true;
}

bool CCdrCheck::Octet(std::uint8_t* value) {
  const std::uint8_t* p;
  if (!Take(1, &p)) return false;
  if (value) *value = *p;
  return true;
}

bool CCdrCheck::Boolean() {
  std::uint8_t v;
  return Octet(&v) && (v <= 1 || Fail());
}

bool CCdrCheck::UShort(std::uint16_t* value) {
  const std::uint8_t* p;
  if (!mOk || !Align(2) || !Take(2, &p)) return false;
  if (value) *value = mLittle ? std::uint16_t(p[0] | p[1] << 8) : std::uint16_t(p[0] << 8 | p[1]);
  return true;
}

bool CCdrCheck::ULong(std::uint32_t* value) {
  const std::uint8_t* p;
  if (!mOk || !Align(4) || !Take(4, &p)) return false;
  if (value) {
    std::uint32_t v = 0;
    // Octets 00 00 01 00 give 256 in big endian and 65536 in little endian, whatever the host's
    // own order.
    for (int i = 0; i < 4; ++i) v |= std::uint32_t(p[i]) << (mLittle ? 8 * i : 8 * (3 - i));
    *value = v;
  }
  return true;
}

bool CCdrCheck::ULongLong() {
  return mOk && Align(8) && Take(8);
}

bool CCdrCheck::RawString() {
  const std::uint8_t* p;
  std::uint32_t length;
  return TerminatedText(&p, &length);
}

bool CCdrCheck::TerminatedText(const std::uint8_t** text, std::uint32_t* length) {
  // The length counts the terminating NUL, so "abc" arrives as 4 and an empty string as 1.
  if (!ULong(length) || *length == 0 || !Take(*length, text)) return Fail();
  const std::uint8_t* p = *text;
  if (p[*length - 1] != 0) return Fail();
  for (std::uint32_t i = 0; i + 1 < *length; ++i)
    if (p[i] == 0) return Fail();  // an embedded NUL cannot be represented
  return true;
}

bool CCdrCheck::String() {
  std::uint32_t length;
  const std::uint8_t* p;
  if (!TerminatedText(&p, &length)) return false;
  if (mCharCodeSet == kCodeSetIso8859_1) return true;
  if (mCharCodeSet == kCodeSetUtf8) return utf8InLatin1(p, length - 1) || Fail();
  return Fail();
}

bool CCdrCheck::WString() {
  std::uint32_t length;
  const std::uint8_t* p;
  if (mWcharCodeSet != kCodeSetUtf16) return Fail();
  // Here the length counts octets and no terminator follows, so 0 is an empty string and an odd
  // length cannot hold whole units.
  if (!ULong(&length) || length % 2 != 0 || !Take(length, &p)) return Fail();
  bool little = false;  // UTF-16 without byte order mark is big endian
  std::size_t i = 0;
  if (length >= 2 && ((p[0] == 0xFE && p[1] == 0xFF) || (p[0] == 0xFF && p[1] == 0xFE))) {
    little = p[0] == 0xFF;
    i = 2;
  }
  for (; i < length; i += 2) {
    const unsigned unit = little ? unsigned(p[i] | p[i + 1] << 8) : unsigned(p[i] << 8 | p[i + 1]);
    if (unit == 0) return Fail();
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A high surrogate needs its low half in the next two octets: D83D DE00 passes, D83D as the
      // last unit fails. The extra step of 2 below keeps the low half from being judged alone in
      // the next round.
      if (i + 3 >= length) return Fail();
      const unsigned next =
          little ? unsigned(p[i + 2] | p[i + 3] << 8) : unsigned(p[i + 2] << 8 | p[i + 3]);
      if (next < 0xDC00 || next > 0xDFFF) return Fail();
      i += 2;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return Fail();
    }
  }
  return true;
}

bool CCdrCheck::OctetSequence() {
  return PrimitiveSequence(1);
}

bool CCdrCheck::PrimitiveSequence(std::size_t elementSize) {
  std::uint32_t count;
  if (!ULong(&count)) return false;
  // No padding for a first element follows a zero count, so aligning here would misplace the next
  // field.
  if (count == 0) return true;
  if (elementSize > 1 && !Align(elementSize)) return false;
  // Dividing the rest avoids multiplying an unchecked count: with 20 octets left and 8-octet
  // elements, 2 pass and 3 fail.
  if (count > (mSize - mAt) / elementSize) return Fail();
  return Take(count * elementSize);
}

bool CCdrCheck::BooleanSequence() {
  std::uint32_t count;
  if (!ULong(&count) || count > mSize - mAt) return Fail();
  for (std::uint32_t i = 0; i < count; ++i)
    if (!Boolean()) return false;
  return true;
}

bool CCdrCheck::WStringSequence() {
  std::uint32_t count;
  // Each wide string takes at least its 4-octet length.
  if (!ULong(&count) || count > (mSize - mAt) / 4) return Fail();
  for (std::uint32_t i = 0; i < count; ++i)
    if (!WString()) return false;
  return true;
}

template <class Check>
bool CCdrCheck::Encapsulated(Check check) {
  std::uint32_t length;
  const std::uint8_t* p;
  // Takes the whole encapsulation at once, so the outer walk goes on behind it however far the
  // inner check reads.
  if (!ULong(&length) || !Take(length, &p)) return Fail();
  // The zero test has to come before p[0] is read; the depth test bounds the recursion.
  if (length == 0 || mDepth >= kMaxEncapsulationDepth) return Fail();
  // The first octet is the byte order flag, so the inner walk starts at offset 1. Its alignment
  // counts from that octet, not from the outer base.
  CCdrCheck inner(p, length, 1, (p[0] & 1) != 0, mCharCodeSet, mWcharCodeSet);
  inner.mDepth = mDepth + 1;
  return (check(inner) && inner.ok()) || Fail();
}

bool CCdrCheck::Component() {
  std::uint32_t tag;
  if (!ULong(&tag)) return false;
  switch (tag) {
    case kTagOrbType:
      return Encapsulated([](CCdrCheck& c) { return c.ULong(); });
    case kTagCodeSets:
      return Encapsulated([](CCdrCheck& c) {
        return c.ULong() && c.PrimitiveSequence(4) && c.ULong() && c.PrimitiveSequence(4);
      });
    case kTagAlternateIiopAddress:
      return Encapsulated([](CCdrCheck& c) { return c.RawString() && c.UShort(); });
    case kTagSslSecTrans:
      return Encapsulated([](CCdrCheck& c) { return c.UShort() && c.UShort() && c.UShort(); });
    case kTagOmniOrbBidir:
      return Encapsulated([](CCdrCheck& c) { return c.RawString(); });
    case kTagOmniOrbUnixTrans:
      return Encapsulated([](CCdrCheck& c) { return c.RawString() && c.RawString(); });
    default:
      return OctetSequence();
  }
}

bool CCdrCheck::Components() {
  std::uint32_t count;
  if (!ULong(&count) || count > kMaxProfileComponents) return Fail();
  for (std::uint32_t i = 0; i < count; ++i)
    if (!Component()) return false;
  return true;
}

bool CCdrCheck::Profile(std::uint32_t tag) {
  if (tag == kTagInternetIop)
    return Encapsulated([](CCdrCheck& c) {
      std::uint8_t major, minor;
      if (!c.Octet(&major) || !c.Octet(&minor) || major != 1) return false;
      if (!c.RawString() || !c.UShort() || !c.OctetSequence()) return false;
      if (minor != 0 && !c.Components()) return false;
      return c.AtEnd();  // the ORB refuses trailing octets in an IIOP profile
    });
  if (tag == kTagMultipleComponents)
    return Encapsulated([](CCdrCheck& c) { return c.Components(); });
  return OctetSequence();
}

bool CCdrCheck::ObjectReference() {
  std::uint32_t profiles;
  // A nil reference, with an empty type id and zero profiles, passes.
  if (!RawString() || !ULong(&profiles) || profiles > kMaxProfiles) return Fail();
  for (std::uint32_t i = 0; i < profiles; ++i) {
    std::uint32_t tag;
    if (!ULong(&tag) || !Profile(tag)) return false;
  }
  return true;
}

}  // namespace Miop
