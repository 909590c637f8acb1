// The host named in the first IIOP profile of an object reference: where a
// caller of the object connects. Header-only, for test programs that link no
// test library (the hosts' helper application) as well as for tests.
#pragma once

#include <omniORB4/CORBA.h>
#include <omniORB4/IIOP.h>
#include <omniORB4/omniIOR.h>

#include <string>

namespace TalixTest {

// "?" when the reference has no IIOP profile.
inline std::string IiopHost(CORBA::Object_ptr object) {
  omniIOR* ior = object->_PR_getobj()->_getIOR();
  std::string host = "?";
  const IOP::TaggedProfileList& profiles = ior->iopProfiles();
  for (CORBA::ULong i = 0; i < profiles.length(); ++i) {
    if (profiles[i].tag != IOP::TAG_INTERNET_IOP) continue;
    IIOP::ProfileBody body;
    IIOP::unmarshalProfile(profiles[i], body);
    host = body.address.host.in();
    break;
  }
  ior->release();
  return host;
}

}  // namespace TalixTest
