/*
 * Builds a group POA, then its adapter, binds servants through both in Join, and takes them down
 * again, adapter first, in Stop.
 */
#include "CToolGroups.h"

namespace TalixTools {

CToolGroups::CToolGroups(CORBA::ORB_ptr orb, const char* poaName,
                         const std::string& interfaceAddress) {
  CORBA::Object_var rootObject = orb->resolve_initial_references("RootPOA");
  PortableServer::POA_var root = PortableServer::POA::_narrow(rootObject);
  PortableServer::POAManager_var manager = root->the_POAManager();
  mPoa = Miop::CreateGroupPoa(root, poaName, manager, false);
  Miop::tReceiveOptions options;
  options.interfaceAddress = interfaceAddress;
  try {
    mAdapter = std::make_unique<Miop::CGroupAdapter>(orb, options);
    manager->activate();
  } catch (...) {
    // The destructor does not run when the constructor throws, so the POA made above is destroyed
    // here; mAdapter is still null when making it failed.
    Stop();
    throw;
  }
}

CToolGroups::~CToolGroups() {
  Stop();
}

void CToolGroups::Join(CORBA::Object_ptr group, PortableServer::Servant servant) {
  PortableServer::ObjectId_var id = mAdapter->create_id_for_reference(group);
  mAdapter->activate_object_with_id(mPoa, id.in(), servant);
}

Miop::tReceiveStats CToolGroups::Stats() const {
  return mAdapter ? mAdapter->stats() : Miop::tReceiveStats();
}

void CToolGroups::Stop() {
  try {
    if (mAdapter) mAdapter->shutdown();
    if (!CORBA::is_nil(mPoa)) mPoa->destroy(true, true);
    // A nil mPoa keeps a second Stop, such as the destructor's, from destroying the POA again.
    mPoa = PortableServer::POA::_nil();
  } catch (const CORBA::Exception&) {
    // the ORB is going away with the tool
  }
}

}  // namespace TalixTools
