// Per-thread names that travel in every network log record.
#pragma once

#include <atomic>
#include <string>

#include <ace/TSS_T.h>

// Process-wide registry of thread names. Each thread has its own name slot (thread-specific
// storage), created empty on the thread's first access. Reading or writing the calling thread's
// own name takes no lock; the class lock guards only creation and destruction of the singleton.
class CKoThreadInfo {
 public:
  // Returns the singleton, creating it on the first call. The object is owned by the class and
  // lives until the process ends. Takes the class lock. Never returns null.
  static CKoThreadInfo* Instance();

  // Forgets every thread's name: afterwards every thread is unnamed until it calls Init again.
  // Takes the class lock. Safe while other threads log: the object itself is never freed (a
  // thread may be inside GetName on it), so pointers returned by Instance() stay valid.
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
  // A thread's name and the generation in which it was set; a name from an older generation
  // than sGeneration was dropped by Destroy.
  struct tSlot {
    unsigned long mGeneration = 0;
    std::string mName;
  };

  // Creates the thread-specific storage and names the creating thread "".
  CKoThreadInfo();
  ~CKoThreadInfo() = default;

  // Created once by Instance() and never freed; guarded by the class lock.
  static CKoThreadInfo* mThis;
  static std::atomic<unsigned long> sGeneration;  // raised by each Destroy
  ACE_TSS<tSlot> mThreadName;                     // one name per thread
};
