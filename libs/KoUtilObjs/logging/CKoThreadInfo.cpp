#include "logging/CKoThreadInfo.h"

#include <ace/Guard_T.h>
#include <ace/Recursive_Thread_Mutex.h>

namespace {
// The class lock: guards creation and destruction of the singleton. A function-local static so
// that it exists before any static initialiser elsewhere can ask for the singleton.
ACE_Recursive_Thread_Mutex& ClassLock() {
  static ACE_Recursive_Thread_Mutex lock;
  return lock;
}
}  // namespace

CKoThreadInfo* CKoThreadInfo::mThis = nullptr;
std::atomic<unsigned long> CKoThreadInfo::sGeneration{0};

CKoThreadInfo::CKoThreadInfo() {
  Init("");
}

CKoThreadInfo* CKoThreadInfo::Instance() {
  ACE_Guard<ACE_Recursive_Thread_Mutex> guard(ClassLock());
  if (mThis == nullptr) {
    mThis = new CKoThreadInfo();
  }
  return mThis;
}

void CKoThreadInfo::Destroy() {
  ACE_Guard<ACE_Recursive_Thread_Mutex> guard(ClassLock());
  // The object stays: a thread that logs may hold it right now. Moving to a new generation
  // makes every name recorded so far read as "".
  sGeneration.fetch_add(1, std::memory_order_acq_rel);
}

void CKoThreadInfo::Init(const char* name) {
  tSlot* slot = mThreadName;  // created on this thread's first access
  slot->mGeneration = sGeneration.load(std::memory_order_acquire);
  slot->mName.assign(name != nullptr ? name : "");
}

std::string CKoThreadInfo::GetName() const {
  const tSlot* slot = mThreadName;
  if (slot->mGeneration != sGeneration.load(std::memory_order_acquire)) return std::string();
  return slot->mName;
}

void CKoThreadInfo::Remove() {}
