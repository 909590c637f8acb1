/*
 * Serves query results in batches and keeps the table of live iterators.
 * CIteratorRegistry::activate first makes room, then activates the servant in the POA and records
 * it with a reference of its own. Every batch renews the iterator's time and stamp, which
 * reclaimLocked uses to choose what to drop. Iterators point back weakly, so destroySelf does
 * nothing once the registry is gone.
 */
#include "Iterators.h"

#include <algorithm>
#include <chrono>
#include <string>

namespace Trader::detail {

// A steady clock keeps idle times right when the system time is changed; the value only makes
// sense as a difference.
std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace {
std::atomic<std::uint64_t> sUseStamps{0};  // orders uses of all iterators
}  // namespace

CIteratorBase::CIteratorBase(std::weak_ptr<CIteratorRegistry> registry)
    : mRegistry(std::move(registry)), mLastUsedMs(NowMs()), mLastUseStamp(++sUseStamps) {}

void CIteratorBase::touch() {
  mLastUsedMs.store(NowMs(), std::memory_order_relaxed);
  // Several uses can fall into one millisecond; the stamp still puts them in order.
  mLastUseStamp.store(++sUseStamps, std::memory_order_relaxed);
}

void CIteratorBase::destroySelf() {
  if (auto registry = mRegistry.lock()) registry->release(this);
}

CORBA::Boolean COfferIterator::next_n(CORBA::ULong n, CosTrading::OfferSeq_out offers) {
  bool more = false;
  offers =
      take<CosTrading::OfferSeq>(n, &more, [](CosTrading::Offer& item, CosTrading::Offer& out) {
        // Items can be emptied here because take moves past them and hands each out once.
        out.reference = item.reference._retn();
        out.properties = item.properties;
        item.properties.length(0);
      });
  return more;
}

CORBA::Boolean COfferIdIterator::next_n(CORBA::ULong n, CosTrading::OfferIdSeq_out ids) {
  bool more = false;
  ids = take<CosTrading::OfferIdSeq>(
      n, &more, [](const std::string& item, auto&& out) { out = item.c_str(); });
  return more;
}

CIteratorRegistry::CIteratorRegistry(PortableServer::POA_ptr poa)
    : mPoa(PortableServer::POA::_duplicate(poa)) {}

CORBA::Object_ptr CIteratorRegistry::activate(CIteratorBase* servant) {
  Entry entry;
  // Servant_var adopts a reference without adding one. This one belongs to the entry and goes with
  // it, also when activation throws.
  servant->_add_ref();
  entry.servant = servant;
  {
    std::lock_guard<std::mutex> guard(mLock);
    // Idle iterators are looked for only here, so one may outlive its limit until the next
    // activation.
    reclaimLocked(NowMs());
  }
  try {
    entry.id = mPoa->activate_object(servant);
  } catch (const PortableServer::POA::WrongPolicy&) {
    // A POA with user-assigned ids: make one.
    std::string name;
    {
      std::lock_guard<std::mutex> guard(mLock);
      name = "TraderIterator-" + std::to_string(mNextId++);
    }
    entry.id = PortableServer::string_to_ObjectId(name.c_str());
    mPoa->activate_object_with_id(entry.id.in(), servant);
  }
  CORBA::Object_var ref = mPoa->id_to_reference(entry.id.in());
  {
    std::lock_guard<std::mutex> guard(mLock);
    mEntries.emplace(servant, std::move(entry));
  }
  return ref._retn();
}

void CIteratorRegistry::release(CIteratorBase* servant) {
  std::lock_guard<std::mutex> guard(mLock);
  const auto it = mEntries.find(servant);
  // Already released or reclaimed: a repeated destroy has no effect.
  if (it == mEntries.end()) return;
  deactivate(it->second);
  mEntries.erase(it);
}

void CIteratorRegistry::releaseAll() {
  std::lock_guard<std::mutex> guard(mLock);
  for (auto& [servant, entry] : mEntries) deactivate(entry);
  mEntries.clear();
}

size_t CIteratorRegistry::count() const {
  std::lock_guard<std::mutex> guard(mLock);
  return mEntries.size();
}

void CIteratorRegistry::reclaimLocked(std::int64_t nowMs) {
  for (auto it = mEntries.begin(); it != mEntries.end();) {
    if (nowMs - it->first->lastUsedMs() > kIteratorIdleMs) {
      deactivate(it->second);
      it = mEntries.erase(it);
    } else {
      ++it;
    }
  }
  // Stops one below the limit to leave room for the newcomer: with 1000 alive, one goes and 999
  // stay.
  while (mEntries.size() >= kMaxIterators) {
    auto oldest =
        std::min_element(mEntries.begin(), mEntries.end(), [](const auto& a, const auto& b) {
          return a.first->lastUseStamp() < b.first->lastUseStamp();
        });
    deactivate(oldest->second);
    mEntries.erase(oldest);
  }
}

void CIteratorRegistry::deactivate(Entry& entry) {
  // Swallowing failures lets the loops over mEntries reach the remaining entries.
  try {
    mPoa->deactivate_object(entry.id.in());
  } catch (...) {
    // Already gone with its POA or ORB: nothing left to undo.
  }
}

}  // namespace Trader::detail
