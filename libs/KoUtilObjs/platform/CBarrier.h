// CBarrier and CBarrierWaiter: the named barrier with which one process tells
// the other processes of its user that it is ready.
//
// A barrier is lowered while its owner holds the barrier's name registered,
// and raised otherwise. Names are per-user local names (CLocalName: sockets in
// the user's private runtime folder, or checked abstract names where there is
// none), so they are seen by every process of the user, a taken name cannot be
// registered again, and a registration ends with its process. A waiter sees
// the barrier lowered when a process of the same user holds the name.
//
// One object owns the name: it holds the ownership name (name + "_unique")
// for its whole life. A second object of the same name, in this or another
// process, owns nothing: Raise and Lower only report its state.
//
// A barrier belongs to one thread at a time; it takes no lock.
#pragma once

#include <string>

#include "platform/CLocalName.h"

namespace KoPorting {

class CBarrier {
 public:
  // name: UTF-8. Registers the ownership name and, when it got it, raises or
  // lowers the barrier as asked.
  CBarrier(const std::string& name, bool raised);
  // Raises the barrier, then ends both registrations.
  ~CBarrier();
  CBarrier(const CBarrier&) = delete;
  CBarrier& operator=(const CBarrier&) = delete;

  // A new barrier that owns name, or null when the name is owned already.
  // The caller owns the result.
  static CBarrier* Create(const std::string& name, bool raised);

  // True when the barrier is raised afterwards.
  bool Raise();
  // True when the barrier is lowered afterwards (false when not the owner and
  // no one holds it lowered, or when the name could not be registered).
  bool Lower();
  bool IsRaised() const;
  bool IsLowered() const;
  // True when this object does not own the name.
  bool AlreadyExists() const;

 private:
  std::string mBarrierName;
  CLocalName mBarrierPort;  // held while lowered
  std::string mUniqueName;
  CLocalName mUniquePort;  // held while owned
};

// Polls for a lowered barrier of the given name.
class CBarrierWaiter {
 public:
  // intervalMs: pause between attempts; maxAttempts: -1 for no limit.
  CBarrierWaiter(const std::string& name, int intervalMs, int maxAttempts);
  CBarrierWaiter(const CBarrierWaiter& other) = default;
  CBarrierWaiter& operator=(const CBarrierWaiter& other) = default;
  ~CBarrierWaiter() {}

  // Tries until the barrier is seen lowered or maxAttempts attempts were made,
  // sleeping intervalMs between attempts (not after the last). Returns the
  // number of attempts made; it does not tell whether the last one found the
  // barrier lowered.
  int Wait();
  // A copy of the barrier name.
  std::string CopyBarrierName() const;

 private:
  std::string mBarrierName;
  int mIntervalMs;
  int mMaxAttempts;
};

}  // namespace KoPorting
