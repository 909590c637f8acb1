// A test with an ORB of its own: made before each test, destroyed after it;
// and the root POA made ready to serve. Header-only.
#pragma once

#include <gtest/gtest.h>
#include <omniORB4/CORBA.h>

namespace TalixTest {

// The ORB's root POA with its manager active. The caller owns the result.
inline PortableServer::POA_ptr ActiveRootPoa(CORBA::ORB_ptr orb) {
  CORBA::Object_var object = orb->resolve_initial_references("RootPOA");
  PortableServer::POA_var root = PortableServer::POA::_narrow(object);
  PortableServer::POAManager_var manager = root->the_POAManager();
  manager->activate();
  return root._retn();
}

class COrbFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    int argc = 0;
    orb = CORBA::ORB_init(argc, nullptr, "omniORB4");
  }
  void TearDown() override { orb->destroy(); }

  CORBA::ORB_var orb;
};

}  // namespace TalixTest
