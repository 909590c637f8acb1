// The GIOP 1.2 Request that travels inside MIOP packets: built by group
// references, parsed by the group adapter. Its target is the group's UIPMC
// profile (tag 3) with a TAG_GROUP (39) component, addressed by ProfileAddr.
#pragma once

#include <Miop/MiopCore.h>
#include <Miop/UpcallContext.h>
#include <omniORB4/CORBA.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Miop {

// IOP profile tags.
const CORBA::ULong kTagInternetIop = 0;
const CORBA::ULong kTagMultipleComponents = 1;
const CORBA::ULong kTagUipmc = 3;  // a MIOP group address
// IOP component tags.
const CORBA::ULong kTagOrbType = 0;
const CORBA::ULong kTagCodeSets = 1;
const CORBA::ULong kTagAlternateIiopAddress = 3;
const CORBA::ULong kTagSslSecTrans = 20;
const CORBA::ULong kTagGroup = 39;  // the group identity
const CORBA::ULong kTagOmniOrbBidir = 0x41545401;
const CORBA::ULong kTagOmniOrbUnixTrans = 0x41545402;
// Components of one profile that a reader looks through.
const CORBA::ULong kMaxProfileComponents = 64;
const CORBA::ULong kCodeSetsContextId = 1;
const CORBA::ULong kCodeSetIso8859_1 = 0x00010001;  // narrow strings we send
const CORBA::ULong kCodeSetUtf16 = 0x00010109;      // wide strings we send
const std::size_t kGiopHeaderSize = 12;

// The identity that dispatch compares: domain, group id and reference version.
struct tGroupIdentity {
  std::string domainId;
  CORBA::ULongLong groupId = 0;
  CORBA::ULong refVersion = 0;
  bool operator==(const tGroupIdentity& o) const {
    return groupId == o.groupId && refVersion == o.refVersion && domainId == o.domainId;
  }
};
tGroupIdentity IdentityOf(const tGroupUrl& url);

// The profile_data of the group's UIPMC profile (an encapsulation carrying the
// address, the port and the TAG_GROUP component), as a request's target.
std::vector<std::uint8_t> EncodeGroupProfile(const tGroupUrl& group);

// Builds one request. Usage: CRequestWriter w(url, "Ping"); marshal the
// arguments into w.body(); then w.Finish(). Throws CORBA::MARSHAL when an
// argument cannot be marshalled (e.g. a null string).
class CRequestWriter {
 public:
  // The request carries the code sets context, then extraContexts in order
  // (at most 63 of them; more throw CORBA::BAD_PARAM).
  CRequestWriter(const tGroupUrl& group, const char* operation, CORBA::ULong requestId,
                 const std::vector<tServiceContext>& extraContexts = {});
  // The same with the target profile already encoded by EncodeGroupProfile.
  CRequestWriter(const std::vector<std::uint8_t>& profile, const char* operation,
                 CORBA::ULong requestId, const std::vector<tServiceContext>& extraContexts = {});
  ~CRequestWriter();
  cdrStream& body();
  // The whole GIOP message with its size filled in. Call once.
  std::vector<std::uint8_t> Finish();

 private:
  std::unique_ptr<cdrMemoryStream> mStream;
  bool mBodyStarted = false;
};

// One parsed request. body() reads the arguments; the message must stay alive
// and unchanged while the stream is used.
struct tParsedRequest {
  bool littleEndian = false;
  CORBA::ULong requestId = 0;
  CORBA::Octet responseFlags = 0;
  tGroupIdentity group;
  std::string operation;
  std::size_t bodyOffset = 0;  // from the start of the message
  CORBA::ULong charCodeSet = kCodeSetIso8859_1;
  CORBA::ULong wcharCodeSet = kCodeSetUtf16;
  // Every service context, in order (at most 64; their octets are bounded by
  // the message).
  std::vector<tServiceContext> serviceContexts;
};

// Parses a complete GIOP message. Returns false and sets why (static text) for
// anything but a well-formed GIOP 1.2 Request aimed at a group profile whose
// code sets we know. Never throws, never reads outside the message.
bool ParseRequest(const std::vector<std::uint8_t>& message, tParsedRequest& out, const char*& why);

// A stream over the arguments of a parsed request, with the request's byte
// order and code sets. message must outlive the stream.
std::unique_ptr<cdrMemoryStream> OpenBody(const std::vector<std::uint8_t>& message,
                                          const tParsedRequest& request);

}  // namespace Miop
