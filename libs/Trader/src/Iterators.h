// The iterators a query or list_offers hands out for the part of a result that does not fit
// in the returned sequence, and the registry that bounds how many of them may live.
//
// An iterator holds a copy of its remaining items, so later exports and withdrawals do not
// change it. Clients should destroy() iterators; the registry reclaims those left idle for
// kIteratorIdleMs and, when kMaxIterators are alive, the least recently used one.
#pragma once

#include <CosTrading.hh>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Trader::detail {

constexpr std::int64_t kIteratorIdleMs = 10 * 60 * 1000;  // reclaim after 10 minutes unused
constexpr size_t kMaxIterators = 1000;                    // live iterators per trader

class CIteratorRegistry;

// Common part of both iterator servants: last use and the way back to the registry.
class CIteratorBase : public virtual PortableServer::ServantBase {
 public:
  std::int64_t lastUsedMs() const { return mLastUsedMs.load(std::memory_order_relaxed); }
  // Order of last use among all iterators (larger = more recent).
  std::uint64_t lastUseStamp() const { return mLastUseStamp.load(std::memory_order_relaxed); }

 protected:
  explicit CIteratorBase(std::weak_ptr<CIteratorRegistry> registry);
  void touch();
  void destroySelf();  // deactivates this iterator; it is freed when its calls have ended

  std::mutex mLock;  // guards the items of the derived class

 private:
  std::weak_ptr<CIteratorRegistry> mRegistry;
  std::atomic<std::int64_t> mLastUsedMs;
  std::atomic<std::uint64_t> mLastUseStamp;
};

// An iterator servant over a list of items; Skeleton is the POA class of its interface.
template <class Skeleton, class Item>
class CListIterator : public virtual Skeleton, public CIteratorBase {
 public:
  CListIterator(std::weak_ptr<CIteratorRegistry> registry, std::vector<Item> items)
      : CIteratorBase(std::move(registry)), mItems(std::move(items)) {}

  CORBA::ULong max_left() override {
    std::lock_guard<std::mutex> guard(mLock);
    touch();
    return static_cast<CORBA::ULong>(mItems.size() - mNext);
  }
  void destroy() override { destroySelf(); }

 protected:
  // Hands out up to n items: a new Seq (caller owns) whose elements put fills from the items.
  // *more: whether items remain after this call.
  template <class Seq, class Put>
  Seq* take(CORBA::ULong n, bool* more, Put put) {
    std::lock_guard<std::mutex> guard(mLock);
    touch();
    const size_t count = std::min<size_t>(n, mItems.size() - mNext);
    auto* seq = new Seq(static_cast<CORBA::ULong>(count));
    seq->length(static_cast<CORBA::ULong>(count));
    for (size_t i = 0; i < count; ++i) put(mItems[mNext + i], (*seq)[static_cast<CORBA::ULong>(i)]);
    mNext += count;
    *more = mNext < mItems.size();
    return seq;
  }

 private:
  std::vector<Item> mItems;  // guarded by mLock
  size_t mNext = 0;
};

class COfferIterator : public CListIterator<POA_CosTrading::OfferIterator, CosTrading::Offer> {
 public:
  using CListIterator::CListIterator;
  // Returns up to n offers; TRUE when offers remain after this call.
  CORBA::Boolean next_n(CORBA::ULong n, CosTrading::OfferSeq_out offers) override;
};

class COfferIdIterator : public CListIterator<POA_CosTrading::OfferIdIterator, std::string> {
 public:
  using CListIterator::CListIterator;
  // Returns up to n ids; TRUE when ids remain after this call.
  CORBA::Boolean next_n(CORBA::ULong n, CosTrading::OfferIdSeq_out ids) override;
};

// Activates iterators in the trader's POA and keeps them bounded. Thread-safe.
class CIteratorRegistry : public std::enable_shared_from_this<CIteratorRegistry> {
 public:
  explicit CIteratorRegistry(PortableServer::POA_ptr poa);

  // Activates servant (the registry takes a reference) and returns its object reference
  // (caller owns). Reclaims idle iterators first. CORBA exceptions of the POA pass through.
  CORBA::Object_ptr activate(CIteratorBase* servant);
  // Deactivates servant if it is still registered.
  void release(CIteratorBase* servant);
  // Deactivates every iterator.
  void releaseAll();
  size_t count() const;

 private:
  struct Entry {
    PortableServer::ObjectId_var id;
    PortableServer::Servant_var<CIteratorBase> servant;
  };
  void reclaimLocked(std::int64_t nowMs);  // mLock held
  void deactivate(Entry& entry);           // mLock held; never throws

  PortableServer::POA_var mPoa;
  mutable std::mutex mLock;
  std::map<CIteratorBase*, Entry> mEntries;
  std::uint64_t mNextId = 1;
};

std::int64_t NowMs();

}  // namespace Trader::detail
