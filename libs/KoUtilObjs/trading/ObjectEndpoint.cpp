/*
 * Finds the network address in an object reference by walking the tagged profiles of its IOR and
 * decoding the first IIOP one.
 */
#include "trading/ObjectEndpoint.h"

#include <omniORB4/IIOP.h>
#include <omniORB4/omniIOR.h>

namespace KoCORBAUtils {

std::string IiopEndpoint(CORBA::Object_ptr object) {
  if (CORBA::is_nil(object)) return std::string();
  std::string endpoint;
  omniIOR* ior = nullptr;
  try {
    ior = object->_PR_getobj()->_getIOR();
    const IOP::TaggedProfileList& profiles = ior->iopProfiles();
    for (CORBA::ULong i = 0; i < profiles.length(); ++i) {
      if (profiles[i].tag != IOP::TAG_INTERNET_IOP) continue;
      IIOP::ProfileBody body;
      IIOP::unmarshalProfile(profiles[i], body);
      endpoint = std::string(body.address.host.in()) + ":" + std::to_string(body.address.port);
      break;
    }
  } catch (...) {
    endpoint.clear();  // a profile that does not decode names no endpoint
  }
  // Sits after the try block so that the reference from _getIOR is dropped whether or not decoding
  // threw.
  if (ior) ior->release();
  return endpoint;
}

}  // namespace KoCORBAUtils
