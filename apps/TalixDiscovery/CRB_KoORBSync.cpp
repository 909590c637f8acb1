// The readiness probe servant.
#include "CRB_KoORBSync.h"

CRB_KoORBSync::CRB_KoORBSync(PortableServer::POA_ptr poa)
    : mPOA(PortableServer::POA::_duplicate(poa)) {}

CRB_KoORBSync::~CRB_KoORBSync() = default;

void CRB_KoORBSync::Sync() {}

PortableServer::POA_ptr CRB_KoORBSync::_default_POA() {
  // The caller releases what it gets, so mPOA must keep a reference count of its own.
  return PortableServer::POA::_duplicate(mPOA.in());
}
