#include "platform/CKoRegistryWatch.h"

#include <errno.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/CKoRegistry.h"

namespace {

// Writes that matter: a file closed after writing (every write of this
// library closes its connection once committed), the store or its log written
// in place (a program that keeps its connection open) and a file moved in (a
// store replaced whole). The shared-memory index is also written by readers
// that open the store, and is left out.
constexpr uint32_t kFileEvents = IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO;
const char* const kIndexSuffix = "-shm";
// The folder itself going away ends the watch.
constexpr uint32_t kFolderEvents = IN_DELETE_SELF | IN_MOVE_SELF;
// Reads of the report queue per TakeChanges(): the queue is bounded by the
// kernel, and a flood beyond this is taken at the next call.
constexpr int kMaxReads = 16;

// True when the report of mask on the file name may be a change of the store.
bool isStoreWrite(const char* name, uint32_t mask) {
  const std::size_t stem = std::strlen(CKoRegistry::kStoreFileName);
  if (std::strncmp(name, CKoRegistry::kStoreFileName, stem) != 0) return false;
  return (mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) || std::strcmp(name + stem, kIndexSuffix) != 0;
}

}  // namespace

CKoRegistryWatch::CKoRegistryWatch() : mFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  Rearm();
}

CKoRegistryWatch::~CKoRegistryWatch() {
  if (mFd >= 0) ::close(mFd);
}

bool CKoRegistryWatch::Rearm() {
  if (mFd < 0 || mWatch >= 0) return IsWatching();
  const std::string folder = CKoRegistry::UserStoreFolder();
  if (folder.empty()) return false;
  mWatch = ::inotify_add_watch(mFd, folder.c_str(), kFileEvents | kFolderEvents | IN_ONLYDIR);
  return IsWatching();
}

bool CKoRegistryWatch::TakeChanges() {
  if (mFd < 0) return false;
  bool changed = false;
  alignas(inotify_event) char buffer[4096];
  for (int read = 0; read < kMaxReads; ++read) {
    const ssize_t got = ::read(mFd, buffer, sizeof buffer);
    if (got <= 0) break;  // EAGAIN: nothing more waits
    for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= got;) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      const ssize_t size = ssize_t(sizeof event) + event.len;
      if (at + size > got) break;
      const char* name = buffer + at + sizeof event;
      if (event.mask & IN_Q_OVERFLOW) {
        changed = true;
      } else if (event.wd == mWatch && (event.mask & (kFolderEvents | IN_IGNORED))) {
        // The watch follows the folder's inode, no longer the store's path.
        if (!(event.mask & IN_IGNORED)) ::inotify_rm_watch(mFd, mWatch);
        mWatch = -1;
        changed = true;
      } else if (event.len > 0 && name[event.len - 1] == '\0' && isStoreWrite(name, event.mask)) {
        changed = true;
      }
      at += size;
    }
  }
  return changed;
}
