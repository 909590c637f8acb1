// The one ORB of a fuzzer process: made on first use and kept for the
// process's life (the fuzzer never ends it cleanly).
#pragma once

#include <omniORB4/CORBA.h>

namespace FuzzInput {

inline CORBA::ORB_ptr Orb() {
  static CORBA::ORB_ptr orb = [] {
    int argc = 0;
    return CORBA::ORB_init(argc, nullptr, "omniORB4");
  }();
  return orb;
}

}  // namespace FuzzInput
