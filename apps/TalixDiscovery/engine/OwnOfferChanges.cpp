#include "engine/OwnOfferChanges.h"

#include <mutex>
#include <utility>

namespace DiscoveryEngine {
namespace {

// Held while the listener runs, so that clearing it waits for a call under way.
std::mutex sListenerLock;
const void* sOwner = nullptr;     // guarded by sListenerLock
std::function<void()> sListener;  // guarded by sListenerLock

}  // namespace

void SetOwnOffersListener(const void* owner, std::function<void()> listener) {
  std::lock_guard<std::mutex> guard(sListenerLock);
  sOwner = owner;
  sListener = std::move(listener);
}

void ClearOwnOffersListener(const void* owner) {
  std::lock_guard<std::mutex> guard(sListenerLock);
  if (sOwner != owner) return;
  sOwner = nullptr;
  sListener = nullptr;
}

void NoteOwnOffersChanged() noexcept {
  std::lock_guard<std::mutex> guard(sListenerLock);
  try {
    if (sListener) sListener();
  } catch (...) {
    // The change is made; a listener's failure does not undo it.
  }
}

}  // namespace DiscoveryEngine
