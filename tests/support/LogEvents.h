// Log records with every field set, for tests that send one and check what
// arrives. Header-only (its users link TalixIDL).
#pragma once

#include <Talix.hh>

#include <string>

namespace TalixTest {

// The fields of a Talix::tLogEvent, in the IDL's order.
struct tLogEventFields {
  CORBA::Long threadID, line, severity, color;
  const char *time, *host, *component, *module, *thread, *file;
  std::string text;
};

inline Talix::tLogEvent MakeLogEvent(const tLogEventFields& f) {
  Talix::tLogEvent event;
  event.mThreadID = f.threadID;
  event.mLine = f.line;
  event.mSeverity = f.severity;
  event.mColor = f.color;
  event.mTime = CORBA::string_dup(f.time);
  event.mHost = CORBA::string_dup(f.host);
  event.mComponent = CORBA::string_dup(f.component);
  event.mModule = CORBA::string_dup(f.module);
  event.mThread = CORBA::string_dup(f.thread);
  event.mFile = CORBA::string_dup(f.file);
  event.mText = CORBA::string_dup(f.text.c_str());
  return event;
}

}  // namespace TalixTest
