// Where a caller of an object connects: the endpoint of its reference's first
// IIOP profile. The discovery service records it for each host's trader; the
// tools show and probe it.
#pragma once

#include <omniORB4/CORBA.h>

#include <string>

namespace KoCORBAUtils {

// "host:port" of the first IIOP profile of object; "" for a nil reference or
// one without a readable IIOP profile. Decodes only the reference, calls
// nobody, never throws.
std::string IiopEndpoint(CORBA::Object_ptr object);

}  // namespace KoCORBAUtils
