// Tells when the user's preferences store may have changed, without reading
// it: the kernel reports (inotify) each write to the store's files, by this
// or any other program of the user. Whoever cares for a key then reads it and
// compares; the watch says nothing of which key changed, and a lost report
// counts as a change.
//
// The folder of the store is watched, so a store made or replaced later is
// seen as well. Where the watch cannot be set up (no folder yet, no inotify
// left) or ends (the folder removed or moved away), IsWatching() is false and
// the owner reads at intervals instead, calling Rearm() now and then.
//
// Not thread-safe: one owner thread, which waits for Descriptor() to become
// readable (poll) and then calls TakeChanges().
#pragma once

class CKoRegistryWatch {
 public:
  // Starts watching when it can; never throws.
  CKoRegistryWatch();
  ~CKoRegistryWatch();
  CKoRegistryWatch(const CKoRegistryWatch&) = delete;
  CKoRegistryWatch& operator=(const CKoRegistryWatch&) = delete;

  bool IsWatching() const { return mFd >= 0 && mWatch >= 0; }
  // Readable while reports wait for TakeChanges(); -1 when not watching.
  int Descriptor() const { return IsWatching() ? mFd : -1; }
  // Consumes the waiting reports without blocking. True when a file of the
  // store was written or replaced, reports were lost, or the watch ended.
  bool TakeChanges();
  // Tries to watch again after the watch ended or could not start; true when
  // watching now.
  bool Rearm();

 private:
  int mFd = -1;
  int mWatch = -1;
};
