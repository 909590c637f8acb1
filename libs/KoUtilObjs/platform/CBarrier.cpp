// Named barrier on per-user local names (CLocalName).
//
//   owner:   constructed -> holds "<name>_unique" -> Lower: holds "<name>"
//                                                  -> Raise: releases "<name>"
//   waiter:  "<name>" held by a process of this user  <=>  the barrier is lowered
#include "platform/CBarrier.h"

#include <memory>

#include "platform/KoPorting.h"

namespace KoPorting {
namespace {
const char* const kOwnershipSuffix = "_unique";
}  // namespace

// The members are initialised in their declaration order, so mUniqueName must stay declared before
// mUniquePort, which is built from it.
CBarrier::CBarrier(const std::string& name, bool raised)
    : mBarrierName(name),
      mBarrierPort(name),
      mUniqueName(name + kOwnershipSuffix),
      mUniquePort(mUniqueName) {
  // Ownership has to be claimed first: Raise and Lower check it through AlreadyExists and leave
  // the barrier name untouched without it.
  mUniquePort.Register();
  if (raised) {
    Raise();
  } else {
    Lower();
  }
}

CBarrier::~CBarrier() {
  // Raise must precede the release of the ownership name; afterwards AlreadyExists would be true
  // and Raise would skip releasing the barrier name.
  Raise();
  mUniquePort.Release();
}

CBarrier* CBarrier::Create(const std::string& name, bool raised) {
  std::unique_ptr<CBarrier> barrier(new CBarrier(name, raised));
  // The rejected object is destroyed here.
  if (barrier->AlreadyExists()) return nullptr;
  return barrier.release();
}

bool CBarrier::Raise() {
  if (!AlreadyExists()) mBarrierPort.Release();
  return IsRaised();
}

bool CBarrier::Lower() {
  if (!AlreadyExists()) mBarrierPort.Register();
  return IsLowered();
}

bool CBarrier::IsRaised() const {
  return !mBarrierPort.IsHeld();
}

bool CBarrier::IsLowered() const {
  return mBarrierPort.IsHeld();
}

bool CBarrier::AlreadyExists() const {
  return !mUniquePort.IsHeld();
}

CBarrierWaiter::CBarrierWaiter(const std::string& name, int intervalMs, int maxAttempts)
    : mBarrierName(name), mIntervalMs(intervalMs), mMaxAttempts(maxAttempts) {}

int CBarrierWaiter::Wait() {
  int attempts = 0;
  for (;;) {
    ++attempts;
    if (CLocalName::IsRegistered(mBarrierName)) break;
    // Checked before sleeping: with a limit of 3 and 100 ms, Wait looks three times and sleeps
    // twice. A limit of 0 still makes one attempt and returns 1.
    if (mMaxAttempts != -1 && attempts >= mMaxAttempts) break;
    Sleep(mIntervalMs);
  }
  return attempts;
}

std::string CBarrierWaiter::CopyBarrierName() const {
  return mBarrierName;
}

}  // namespace KoPorting
