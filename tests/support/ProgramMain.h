// The outer frame of a test helper program's main: what escapes its body
// ends the program with status 1 and one line on standard error naming the
// program. Header-only.
#pragma once

#include <omniORB4/CORBA.h>

#include <cstdio>
#include <exception>

namespace TalixTest {

template <typename Body>
int RunReportingErrors(const char* program, Body&& body) {
  try {
    return body();
  } catch (const CORBA::Exception& e) {
    std::fprintf(stderr, "%s: CORBA exception %s\n", program, e._name());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", program, e.what());
  }
  return 1;
}

}  // namespace TalixTest
