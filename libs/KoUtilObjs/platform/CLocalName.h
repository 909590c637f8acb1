// A per-user local name that one holder at a time registers, that ends with
// its holder's process, and that every process of the same user can test.
// The barrier (CBarrier) and the service's single-instance rule rest on it.
//
// Where the user has a private runtime folder (KoXdg::PrivateRuntimeFolder:
// $XDG_RUNTIME_DIR, else /run/user/<uid>, owned by the user with no access for
// group or others), a name is a Unix datagram socket file <dir>/<name>. Who holds it is decided by
// an exclusive lock (flock) on <dir>/<name>.lock, which the kernel drops when its process ends, so
// a socket file left behind by a killed holder never blocks the next one: the new holder removes it
// and binds afresh. A tester connects to the socket file, which succeeds only while a holder is
// bound to it (a left-over file refuses). No other user can reach the folder.
//
// A tester with the folder also looks for the abstract name below, and a
// holder there leaves the name to a process of the user that holds it, so
// that a service started without the folder (by cron, before the user's
// first login) is found by the session's clients and its service manager.
//
// Where that folder is missing, not private, or too deep for a socket address
// (108 bytes with the name), a name is the abstract Unix stream socket
// "<name>.<uid>", listening. Any local user could bind such a name first, so a
// tester accepts it only when the listener belongs to this user, and a holder
// that finds it taken by another user says so through ForeignHolder(). The
// listener's owner is read from the kernel's socket diagnostics, so testing
// leaves nothing queued with the holder; only where they cannot be asked does
// a tester connect and read the credentials (SO_PEERCRED), and each such test
// leaves one pending connection until the holder ends (the kernel caps them at
// SOMAXCONN, after which those testers no longer find it).
#pragma once

#include <sys/types.h>

#include <string>

namespace KoPorting {

class CLocalName {
 public:
  // Only records the name (UTF-8, no "/"); Register() does the work.
  explicit CLocalName(const std::string& name);
  // Releases the name when held.
  ~CLocalName();
  CLocalName(const CLocalName&) = delete;
  CLocalName& operator=(const CLocalName&) = delete;

  // Registers the name. True when this object holds it afterwards; false when
  // another holder (in this process or another) has it or no socket can be
  // made. Never throws.
  bool Register();
  // Ends the registration, if any. In a forked child, ends only the child's
  // share of it: the holder keeps the name.
  void Release();
  bool IsHeld() const { return mSocket >= 0; }
  // After a failed Register(): the user id of a holder that belongs to
  // another user (abstract names only), or -1.
  long ForeignHolder() const { return mForeignHolder; }

  // True when a process of this user holds name.
  static bool IsRegistered(const std::string& name);

 private:
  std::string mName;
  int mSocket = -1;         // bound to the name while held
  int mLock = -1;           // the held lock file (runtime folder only)
  std::string mSocketPath;  // the socket file to remove on release (runtime folder only)
  pid_t mOwner = -1;        // the process that bound mSocketPath
  long mForeignHolder = -1;
};

}  // namespace KoPorting
