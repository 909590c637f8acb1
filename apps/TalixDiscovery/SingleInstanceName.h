// The single-instance rule of the service: a name registered for the life of
// the process, per user, that a second process cannot register.
//
// The name is a per-user local name (KoPorting::CLocalName): a socket in the
// user's private runtime folder ($XDG_RUNTIME_DIR), which no other user can
// take and which a killed holder does not leave blocked; where that folder is
// missing, an abstract socket name with the user id whose holder's
// credentials are checked. Every test host of the test network has its own
// runtime folder (and network namespace), hence its own name.
#pragma once

#include <string>

#include "platform/CLocalName.h"

class CSingleInstanceName {
 public:
  // Only records the name; Register() does the work.
  explicit CSingleInstanceName(const std::string& name);
  CSingleInstanceName(const CSingleInstanceName&) = delete;
  CSingleInstanceName& operator=(const CSingleInstanceName&) = delete;

  // Registers the name. True when this object holds it afterwards; false when
  // another process (or object) holds it or no socket can be made. A holder
  // of another user is named on stderr.
  bool Register();

 private:
  KoPorting::CLocalName mName;  // released on destruction
};
