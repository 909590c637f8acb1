// The ORB a tools test serves its own objects with (a trader, a group
// listener): made, with its root POA taking requests. The test destroys it.
#pragma once

#include <omniORB4/CORBA.h>

namespace ToolTest {

// Makes orb and gives its root POA, whose manager is active.
inline PortableServer::POA_ptr StartServingORB(CORBA::ORB_var& orb) {
  int argc = 0;
  orb = CORBA::ORB_init(argc, nullptr, "omniORB4");
  CORBA::Object_var object = orb->resolve_initial_references("RootPOA");
  PortableServer::POA_var root = PortableServer::POA::_narrow(object);
  PortableServer::POAManager_var manager = root->the_POAManager();
  manager->activate();
  return root._retn();
}

}  // namespace ToolTest
