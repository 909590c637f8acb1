// The engine's changes of this host's own offers in the local trader (a dead
// local offer withdrawn), told to whoever announces them to the network. The
// engine's copies of other hosts' offers are not such changes.
#pragma once

#include <functional>

namespace DiscoveryEngine {

// Makes listener the one told of such changes, on behalf of owner. It runs on
// the engine's thread that made the change and must return quickly.
void SetOwnOffersListener(const void* owner, std::function<void()> listener);

// Removes owner's listener (one set since by another owner stays); returns
// once no call of it runs.
void ClearOwnOffersListener(const void* owner);

// Tells the listener, if there is one, that the host's own offers changed.
// Any thread; never throws.
void NoteOwnOffersChanged() noexcept;

}  // namespace DiscoveryEngine
