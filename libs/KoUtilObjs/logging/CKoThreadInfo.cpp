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

CKoThreadInfo::CKoThreadInfo() {
  mThreadName->clear();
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
  delete mThis;
  mThis = nullptr;
}

void CKoThreadInfo::Init(const char* name) {
  mThreadName->assign(name != nullptr ? name : "");
}

std::string CKoThreadInfo::GetName() const {
  const std::string* name = mThreadName;  // created empty on this thread's first access
  return *name;
}

void CKoThreadInfo::Remove() {}
