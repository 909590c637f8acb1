// Servant of the readiness probe KoSync::KoORBSync: a completed two-way Sync
// proves that the ORB and the POA that carries this servant dispatch requests.
#pragma once

#include <omniORB4/CORBA.h>
#include <KoSync.hh>

class CRB_KoORBSync : public POA_KoSync::KoORBSync {
 public:
  // Keeps its own duplicate of poa (the POA the servant is activated in).
  explicit CRB_KoORBSync(PortableServer::POA_ptr poa);
  // Releases the stored POA reference.
  virtual ~CRB_KoORBSync();

  // Does nothing and returns at once; its reply is the proof.
  void Sync() override;
  // A new duplicate of the stored POA, so the servant names that POA as its own
  // rather than the root POA. Caller owns the result.
  PortableServer::POA_ptr _default_POA() override;

 private:
  PortableServer::POA_var mPOA;
};
