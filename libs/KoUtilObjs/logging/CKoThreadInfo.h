// Per-thread names that travel in every network log record.
#pragma once

#include <string>

#include <ace/TSS_T.h>

// Process-wide registry of thread names. Each thread has its own name slot (thread-specific
// storage), created empty on the thread's first access. Reading or writing the calling thread's
// own name takes no lock; the class lock guards only creation and destruction of the singleton.
class CKoThreadInfo {
 public:
  // Returns the singleton, creating it on the first call. The object stays owned by the class
  // until Destroy(). Takes the class lock. Never returns null.
  static CKoThreadInfo* Instance();

  // Destroys the singleton and every thread's name; a later Instance() builds a new one in which
  // every thread is unnamed. Takes the class lock. No other thread may be using the old object
  // (callers run it during process shutdown).
  static void Destroy();

  // Sets the calling thread's name to a copy of name (null is taken as "").
  void Init(const char* name);

  // Returns a copy of the calling thread's name, "" for a thread that never called Init.
  std::string GetName() const;

  // Kept for callers that release their name at thread end; names need no release, so this does
  // nothing.
  void Remove();

  CKoThreadInfo(const CKoThreadInfo&) = delete;
  CKoThreadInfo& operator=(const CKoThreadInfo&) = delete;

 private:
  // Creates the thread-specific storage and names the creating thread "".
  CKoThreadInfo();
  ~CKoThreadInfo() = default;

  static CKoThreadInfo* mThis;       // owned; null until Instance(); guarded by the class lock
  ACE_TSS<std::string> mThreadName;  // one name per thread
};
