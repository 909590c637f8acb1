// A test with an ORB of its own: made before each test, destroyed after it.
// Header-only.
#pragma once

#include <gtest/gtest.h>
#include <omniORB4/CORBA.h>

namespace TalixTest {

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
