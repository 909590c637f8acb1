/*
 * Finds, reads and adds a relay mark, a service context with a version and a relay text, in an
 * encoded GIOP request. LocateServiceContexts walks the request header, notes offsets in a layout
 * and hands the data of a mark to ReadRelayedMark. AddRelayedMark then builds a new message by
 * copying the pieces between those offsets, so the layout must come from a successful call on that
 * same message.
 */
#include <Miop/RelayMark.h>

#include <Miop/GiopRequest.h>

#include <stdexcept>

namespace Miop {
namespace {

void putULong(std::vector<std::uint8_t>& out, std::size_t at, CORBA::ULong value,
              bool littleEndian) {
  for (int i = 0; i < 4; ++i) {
    const int shift = littleEndian ? 8 * i : 8 * (3 - i);
    out[at + i] = static_cast<std::uint8_t>(value >> shift);
  }
}

void appendULong(std::vector<std::uint8_t>& out, CORBA::ULong value, bool littleEndian) {
  out.resize(out.size() + 4);
  putULong(out, out.size() - 4, value, littleEndian);
}

// Alignment counts from the start of out, which fits CDR here because out begins with the GIOP
// header.
void padTo(std::vector<std::uint8_t>& out, std::size_t alignment) {
  while (out.size() % alignment != 0) out.push_back(0);
}

// Skips a length-prefixed octet sequence; throws CORBA::MARSHAL past the end.
CORBA::ULong skipOctets(cdrMemoryStream& in) {
  CORBA::ULong length;
  length <<= in;
  // Tested before the skip, since the length comes from the message and may point past its end.
  if (!in.checkInputOverrun(1, length)) throw CORBA::MARSHAL(0, CORBA::COMPLETED_NO);
  in.skipInput(length);
  return length;
}

}  // namespace

// Sets relay only when the whole mark is valid; a failed read leaves it as it was.
bool ReadRelayedMark(const std::uint8_t* data, std::size_t size, std::string& relay) {
  if (data == nullptr || size < 1) return false;
  try {
    // The stream reads from an aligned copy: CDR alignment counts from its start.
    std::vector<std::uint8_t> copy(data, data + size);
    // An encapsulation starts with an octet for its own byte order, so the mark may differ in
    // order from the message around it.
    cdrEncapsulationStream in(copy.data(), static_cast<CORBA::ULong>(copy.size()), 1);
    CORBA::ULong version;
    version <<= in;
    if (version != kRelayedMarkVersion) return false;
    CORBA::ULong length;
    length <<= in;
    // The length includes the closing NUL, hence the + 1: "gw" travels with length 3, and 0 is
    // malformed. Both bounds are tested before the string is allocated.
    if (length == 0 || length > kMaxRelayTextChars + 1 || !in.checkInputOverrun(1, length))
      return false;
    std::string text(length, '\0');
    in.get_octet_array(reinterpret_cast<CORBA::Octet*>(&text[0]), length);
    if (text.back() != '\0') return false;
    text.pop_back();
    // An inner NUL would make the text look shorter to code that uses c_str().
    if (text.find('\0') != std::string::npos) return false;
    relay = std::move(text);
    return true;
  } catch (const CORBA::SystemException&) {
    return false;
  }
}

bool LocateServiceContexts(const std::vector<std::uint8_t>& message, tRequestLayout& out,
                           const char*& why) {
  if (message.size() < kGiopHeaderSize) {
    why = "not a GIOP message";
    return false;
  }
  out = tRequestLayout();
  out.littleEndian = (message[6] & 0x01) != 0;
  try {
    cdrMemoryStream in(const_cast<std::uint8_t*>(message.data()), message.size());
    in.setByteSwapFlag(out.littleEndian);
    in.skipInput(kGiopHeaderSize);
    CORBA::ULong requestId;
    requestId <<= in;
    in.skipInput(4);  // response flags and reserved octets
    CORBA::Short disposition;
    disposition <<= in;
    CORBA::ULong tag;
    tag <<= in;
    skipOctets(in);  // the target profile
    skipOctets(in);  // the operation
    // Makes contextsOffset the place of the count itself and not of the padding before it: an
    // operation ending at 61 gives 64.
    in.alignInput(omni::ALIGN_4);
    out.contextsOffset = in.currentInputPtr();
    out.contextCount <<= in;
    // Allows one above the limit, so a message that had the full number before it was marked can
    // still be read.
    if (out.contextCount > kMaxMarkableContexts + 1) {
      why = "too many service contexts";
      return false;
    }
    for (CORBA::ULong i = 0; i < out.contextCount; ++i) {
      CORBA::ULong id;
      id <<= in;
      // The data follows the four octets of its length, and its place must be noted before
      // skipOctets moves past it.
      const std::size_t dataOffset = in.currentInputPtr() + 4;
      const CORBA::ULong length = skipOctets(in);
      if (id != kRelayedMarkContextId) continue;
      if (!ReadRelayedMark(message.data() + dataOffset, length, out.relay)) {
        why = "malformed relayed mark";
        return false;
      }
      out.marked = true;
    }
    out.contextsEnd = in.currentInputPtr();
  } catch (const CORBA::SystemException&) {
    why = "request header cannot be decoded";
    return false;
  }
  // The body starts on a multiple of 8, so contexts ending at 84 put it at 88. A request without
  // arguments may end at 84, and the cap then makes bodyOffset the message size, which
  // AddRelayedMark takes as no body.
  const std::size_t aligned = (out.contextsEnd + 7) & ~std::size_t(7);
  out.bodyOffset = aligned <= message.size() ? aligned : message.size();
  return true;
}

std::vector<std::uint8_t> AddRelayedMark(const std::vector<std::uint8_t>& message,
                                         const tRequestLayout& layout, const std::string& relay) {
  if (relay.size() > kMaxRelayTextChars) throw std::length_error("relay text too long");
  cdrEncapsulationStream mark;
  kRelayedMarkVersion >>= mark;
  mark.marshalRawString(relay.c_str());
  const auto* markData = static_cast<const std::uint8_t*>(mark.bufPtr());
  const std::size_t markSize = mark.bufSize();

  const bool le = layout.littleEndian;
  std::vector<std::uint8_t> out;
  // The 24 spare octets cover the id and length (8) and the padding (at most 3 and 7).
  out.reserve(message.size() + markSize + 24);
  // Header, target and operation as they were; one more context.
  out.assign(message.begin(), message.begin() + layout.contextsOffset);
  appendULong(out, layout.contextCount + 1, le);
  // The contexts that were there keep their offsets, hence their alignment.
  out.insert(out.end(), message.begin() + layout.contextsOffset + 4,
             message.begin() + layout.contextsEnd);
  padTo(out, 4);
  appendULong(out, kRelayedMarkContextId, le);
  appendULong(out, static_cast<CORBA::ULong>(markSize), le);
  out.insert(out.end(), markData, markData + markSize);
  if (layout.bodyOffset < message.size()) {
    // The old padding is dropped and made anew, so the body again starts on a multiple of 8 and
    // its arguments keep their alignment.
    padTo(out, 8);
    out.insert(out.end(), message.begin() + layout.bodyOffset, message.end());
  }
  // The header copied above still holds the old message size; the new one, which leaves out the
  // header, is known only now.
  putULong(out, 8, static_cast<CORBA::ULong>(out.size() - kGiopHeaderSize), le);
  return out;
}

}  // namespace Miop
