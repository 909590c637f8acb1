// The single-instance rule of the service: a name registered for the life of
// the process, per user, that a second process cannot register.
//
// The name is an abstract-namespace Unix socket (no file; it vanishes with
// its process): the organisation prefix, the instance name and the user id.
// Abstract names are per network namespace, so every test host of the test
// network has its own.
#pragma once

#include <string>

class CSingleInstanceName {
 public:
  // Only records the name; Register() does the work.
  explicit CSingleInstanceName(const std::string& name);
  // Releases the name (closes the socket).
  ~CSingleInstanceName();
  CSingleInstanceName(const CSingleInstanceName&) = delete;
  CSingleInstanceName& operator=(const CSingleInstanceName&) = delete;

  // Registers the name. True when this object holds it afterwards; false when
  // another process (or object) holds it or no socket can be made.
  bool Register();

  // The full abstract socket name (without the leading zero byte).
  const std::string& SocketName() const { return mSocketName; }

 private:
  std::string mSocketName;
  int mSocket = -1;
};
