// GIOP 1.2 Request encoding and parsing for group requests.
#include <Miop/GiopRequest.h>

#include <omniORB4/codeSets.h>

#include <cstring>

namespace Miop {
namespace {

// Writes and reads GIOP 1.2 Requests whose target is a group profile. CRequestWriter puts
// everything ahead of the arguments into a stream, body() hands that stream out for the arguments,
// and Finish returns the octets with the size filled in. On the receiving side ParseRequest checks
// the header and notes group, operation, code sets and body offset, from which OpenBody makes a
// stream set to read the arguments. Both sides have to agree on field order and on alignment
// counted from the start of the message.
const CORBA::Octet kGiopMajor = 1;
const CORBA::Octet kGiopMinor = 2;
const CORBA::Octet kMsgRequest = 0;
const CORBA::Octet kGiopFlagLittleEndian = 0x01;
const CORBA::Octet kGiopFlagFragment = 0x02;
const CORBA::Short kProfileAddr = 1;
const CORBA::Octet kMiopMajor = 1, kMiopMinor = 0;            // UIPMC profile version
const CORBA::Octet kComponentMajor = 1, kComponentMinor = 0;  // TAG_GROUP version
const CORBA::ULong kMaxServiceContexts = 64;                  // service contexts of a request

// The length goes in front as a ULong, which is the form readOctets takes in again.
void writeEncapsulation(cdrEncapsulationStream& enc, cdrStream& out) {
  const CORBA::ULong length = enc.bufSize();
  length >>= out;
  out.put_octet_array(static_cast<const CORBA::Octet*>(enc.bufPtr()), length);
}

GIOP::Version giop12() {
  GIOP::Version v;
  v.major = kGiopMajor;
  v.minor = kGiopMinor;
  return v;
}

// Reads a length-prefixed octet sequence, bounded by what the stream holds.
std::vector<CORBA::Octet> readOctets(cdrStream& in) {
  CORBA::ULong length;
  length <<= in;
  // Tested before the vector is made, so a length of four billion in a short message costs no
  // allocation.
  if (!in.checkInputOverrun(1, length)) throw CORBA::MARSHAL(0, CORBA::COMPLETED_NO);
  std::vector<CORBA::Octet> data(length);
  if (length) in.get_octet_array(data.data(), length);
  return data;
}

// Reads a string without code set conversion into an owner that cannot leak
// when the text turns out malformed. Throws CORBA::MARSHAL.
std::string readRawString(cdrStream& in) {
  CORBA::ULong length;
  length <<= in;
  // The length includes the NUL, so 0 cannot be a valid string.
  if (length == 0 || !in.checkInputOverrun(1, length)) throw CORBA::MARSHAL(0, CORBA::COMPLETED_NO);
  std::string text(length, '\0');
  in.get_octet_array(reinterpret_cast<CORBA::Octet*>(&text[0]), length);
  if (text.back() != '\0') throw CORBA::MARSHAL(0, CORBA::COMPLETED_NO);
  text.pop_back();
  return text;
}

// Reads the group identity out of a UIPMC profile body; false if it has none.
bool readGroupProfile(const std::vector<CORBA::Octet>& body, tGroupIdentity& out) {
  // Walks the components until the first non-empty group component. Truncated data throws MARSHAL,
  // which ParseRequest turns into a refusal.
  if (body.empty()) return false;
  cdrEncapsulationStream in(body.data(), static_cast<CORBA::ULong>(body.size()), 1);
  CORBA::Octet major = in.unmarshalOctet();
  in.unmarshalOctet();  // minor
  if (major != 1) return false;
  readRawString(in);  // the group address: the group identity decides
  CORBA::UShort port;
  // The port is read just to move the stream on to the components; like the address, it plays no
  // part in the identity.
  port <<= in;
  CORBA::ULong components;
  components <<= in;
  if (components > kMaxProfileComponents) return false;
  for (CORBA::ULong i = 0; i < components; ++i) {
    CORBA::ULong tag;
    tag <<= in;
    std::vector<CORBA::Octet> data = readOctets(in);
    // The component's octets have been read by now, so skipping it leaves the stream at the next
    // tag.
    if (tag != kTagGroup || data.empty()) continue;
    cdrEncapsulationStream group(data.data(), static_cast<CORBA::ULong>(data.size()), 1);
    group.unmarshalOctet();  // component version: ignored by dispatch
    group.unmarshalOctet();
    const std::string domain = readRawString(group);
    CORBA::ULongLong id;
    id <<= group;
    CORBA::ULong version;
    version <<= group;
    // Assigned once the whole component has been decoded, so a truncated one leaves out untouched.
    out.domainId = domain;
    out.groupId = id;
    out.refVersion = version;
    return true;
  }
  return false;
}

}  // namespace

// Address and port are left out: dispatch compares domain, group id and version, so two URLs that
// differ just in address name the same group.
tGroupIdentity IdentityOf(const tGroupUrl& url) {
  tGroupIdentity id;
  id.domainId = url.domainId;
  id.groupId = url.groupId;
  id.refVersion = url.groupVersion;
  return id;
}

// The field order mirrors readGroupProfile: version, address, port, component count, then the one
// group component as an encapsulation of its own.
std::vector<std::uint8_t> EncodeGroupProfile(const tGroupUrl& group) {
  cdrEncapsulationStream profile;
  profile.marshalOctet(kMiopMajor);
  profile.marshalOctet(kMiopMinor);
  profile.marshalRawString(group.address.c_str());
  group.port >>= profile;
  CORBA::ULong components = 1;
  components >>= profile;
  kTagGroup >>= profile;
  cdrEncapsulationStream component;
  component.marshalOctet(kComponentMajor);
  component.marshalOctet(kComponentMinor);
  component.marshalRawString(group.domainId.c_str());
  CORBA::ULongLong id = group.groupId;
  id >>= component;
  group.groupVersion >>= component;
  writeEncapsulation(component, profile);
  const auto* data = static_cast<const std::uint8_t*>(profile.bufPtr());
  return std::vector<std::uint8_t>(data, data + profile.bufSize());
}

CRequestWriter::CRequestWriter(const tGroupUrl& group, const char* operation,
                               CORBA::ULong requestId,
                               const std::vector<tServiceContext>& extraContexts)
    : CRequestWriter(EncodeGroupProfile(group), operation, requestId, extraContexts) {}

// Writes the complete header, up to and including the service contexts, so that the arguments can
// follow directly in body().
CRequestWriter::CRequestWriter(const std::vector<std::uint8_t>& profile, const char* operation,
                               CORBA::ULong requestId,
                               const std::vector<tServiceContext>& extraContexts)
    : mStream(new cdrMemoryStream(1024)) {
  // A receiver refuses requests with more contexts than it reads.
  if (extraContexts.size() >= kMaxServiceContexts) throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO);
  cdrMemoryStream& s = *mStream;
  // The same two code sets are announced in the service context below; a receiver decodes the
  // strings in the arguments by that announcement.
  s.TCS_C(omni::omniCodeSet::getTCS_C(kCodeSetIso8859_1, giop12()));
  s.TCS_W(omni::omniCodeSet::getTCS_W(kCodeSetUtf16, giop12()));
  const CORBA::Octet header[8] = {'G',
                                  'I',
                                  'O',
                                  'P',
                                  kGiopMajor,
                                  kGiopMinor,
                                  CORBA::Octet(omni::myByteOrder ? kGiopFlagLittleEndian : 0),
                                  kMsgRequest};
  s.put_octet_array(header, sizeof(header));
  // Occupies octets 8 to 11, so the request id starts at 12.
  CORBA::ULong size = 0;  // filled in by Finish()
  size >>= s;

  requestId >>= s;
  s.marshalOctet(0);  // response flags: no response expected
  const CORBA::Octet reserved[3] = {0, 0, 0};
  s.put_octet_array(reserved, 3);

  // The stream aligns each value by itself: the disposition lies at octets 20 and 21, and the tag
  // after it starts at 24.
  kProfileAddr >>= s;
  kTagUipmc >>= s;
  const CORBA::ULong profileLength = static_cast<CORBA::ULong>(profile.size());
  profileLength >>= s;
  s.put_octet_array(profile.data(), profileLength);
  s.marshalRawString(operation);

  // The code sets context is the extra one, so 63 further contexts are the most that stay within
  // the limit of 64.
  CORBA::ULong contexts = 1 + static_cast<CORBA::ULong>(extraContexts.size());
  contexts >>= s;
  kCodeSetsContextId >>= s;
  cdrEncapsulationStream codeSets;
  kCodeSetIso8859_1 >>= codeSets;
  kCodeSetUtf16 >>= codeSets;
  writeEncapsulation(codeSets, s);
  for (const tServiceContext& context : extraContexts) {
    context.id >>= s;
    const CORBA::ULong length = static_cast<CORBA::ULong>(context.data.size());
    length >>= s;
    // An empty vector may have a null data pointer, so nothing is copied from it.
    if (length) s.put_octet_array(context.data.data(), length);
  }
}

CRequestWriter::~CRequestWriter() = default;

cdrStream& CRequestWriter::body() {
  // The padding to 8 octets is written on the first call only, or a second call could insert a gap
  // between arguments. A request whose body() is never called ends unpadded.
  if (!mBodyStarted) {
    mStream->alignOutput(omni::ALIGN_8);
    mBodyStarted = true;
  }
  return *mStream;
}

// Copies the stream and patches the size in the copy. The size leaves out the 12 header octets: a
// message of 172 stores 160, which is A0 00 00 00 in little endian.
std::vector<std::uint8_t> CRequestWriter::Finish() {
  const auto* data = static_cast<const std::uint8_t*>(mStream->bufPtr());
  std::vector<std::uint8_t> message(data, data + mStream->bufSize());
  const CORBA::ULong size = static_cast<CORBA::ULong>(message.size() - kGiopHeaderSize);
  for (int i = 0; i < 4; ++i) {
    // Follows the host's byte order, as the flag in the header does.
    const int shift = omni::myByteOrder ? 8 * i : 8 * (3 - i);
    message[8 + i] = static_cast<std::uint8_t>(size >> shift);
  }
  return message;
}

// On false, why points to a fixed text and out may already hold some of the fields.
bool ParseRequest(const std::vector<std::uint8_t>& message, tParsedRequest& out, const char*& why) {
  if (message.size() < kGiopHeaderSize || std::memcmp(message.data(), "GIOP", 4) != 0) {
    why = "not a GIOP message";
    return false;
  }
  if (message[4] != kGiopMajor || message[5] != kGiopMinor) {
    why = "GIOP version is not 1.2";
    return false;
  }
  const CORBA::Octet flags = message[6];
  if (flags & kGiopFlagFragment) {
    why = "GIOP fragments are not used over MIOP";
    return false;
  }
  if (message[7] != kMsgRequest) {
    why = "GIOP message is not a Request";
    return false;
  }
  // The flag has to be known before the size can be read, because the size is stored in the
  // sender's byte order.
  out.littleEndian = (flags & kGiopFlagLittleEndian) != 0;
  std::uint32_t size = 0;
  for (int i = 0; i < 4; ++i) {
    const int shift = out.littleEndian ? 8 * i : 8 * (3 - i);
    size |= std::uint32_t(message[8 + i]) << shift;
  }
  // Also catches a message with surplus octets at the end, not just a short one.
  if (size != message.size() - kGiopHeaderSize) {
    why = "GIOP message size does not match the reassembled size";
    return false;
  }
  // Truncated fields surface as MARSHAL, from the stream or from the read helpers, and the handler
  // below turns them into a plain refusal.
  try {
    cdrMemoryStream in(const_cast<std::uint8_t*>(message.data()), message.size());
    in.setByteSwapFlag(out.littleEndian);
    // Skipping the header, instead of starting the stream behind it, keeps alignment counted from
    // the start of the message as the writer did.
    in.skipInput(kGiopHeaderSize);
    out.requestId <<= in;
    out.responseFlags = in.unmarshalOctet();
    in.skipInput(3);
    CORBA::Short disposition;
    disposition <<= in;
    if (disposition != kProfileAddr) {
      why = "request target is not a profile";
      return false;
    }
    CORBA::ULong tag;
    tag <<= in;
    std::vector<CORBA::Octet> profile = readOctets(in);
    if (tag != kTagUipmc || !readGroupProfile(profile, out.group)) {
      why = "request target is not a MIOP group profile";
      return false;
    }
    out.operation = readRawString(in);
    CORBA::ULong contexts;
    contexts <<= in;
    // Checked before the reserve below, which would otherwise be sized by an unchecked count.
    if (contexts > kMaxServiceContexts) {
      why = "too many service contexts";
      return false;
    }
    out.serviceContexts.clear();
    out.serviceContexts.reserve(contexts);
    for (CORBA::ULong i = 0; i < contexts; ++i) {
      tServiceContext context;
      context.id <<= in;
      context.data = readOctets(in);
      // Without this context the code sets keep the values that out came in with.
      if (context.id == kCodeSetsContextId && !context.data.empty()) {
        cdrEncapsulationStream codeSets(context.data.data(),
                                        static_cast<CORBA::ULong>(context.data.size()), 1);
        out.charCodeSet <<= codeSets;
        out.wcharCodeSet <<= codeSets;
      }
      // Other contexts are the upcall's to read (UpcallContext.h).
      out.serviceContexts.push_back(std::move(context));
    }
    // OpenBody looks up the same converters and does not check for null, so unknown code sets have
    // to be refused here.
    if (!omni::omniCodeSet::getTCS_C(out.charCodeSet, giop12()) ||
        !omni::omniCodeSet::getTCS_W(out.wcharCodeSet, giop12())) {
      why = "request uses an unknown code set";
      return false;
    }
    const std::size_t offset = in.currentInputPtr();
    // A header ending at 157 gives (157 + 7) & ~7 = 160. A request without arguments may end
    // before that boundary, so the offset is then cut back to the message size.
    const std::size_t aligned = (offset + 7) & ~std::size_t(7);
    out.bodyOffset = aligned <= message.size() ? aligned : message.size();
  } catch (const CORBA::SystemException&) {
    why = "request header cannot be decoded";
    return false;
  }
  return true;
}

// Takes the message and the result of parsing it. The stream reads the message's own storage, so
// the message has to outlive it unchanged.
std::unique_ptr<cdrMemoryStream> OpenBody(const std::vector<std::uint8_t>& message,
                                          const tParsedRequest& request) {
  std::unique_ptr<cdrMemoryStream> body(
      new cdrMemoryStream(const_cast<std::uint8_t*>(message.data()), message.size()));
  body->setByteSwapFlag(request.littleEndian);
  body->TCS_C(omni::omniCodeSet::getTCS_C(request.charCodeSet, giop12()));
  body->TCS_W(omni::omniCodeSet::getTCS_W(request.wcharCodeSet, giop12()));
  // Starts at octet 0 and skips, so that 8-octet values are aligned from the start of the message.
  body->skipInput(static_cast<CORBA::ULong>(request.bodyOffset));
  return body;
}

}  // namespace Miop
