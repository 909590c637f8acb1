// The iterators a query or list_offers hands out for the part of a result that does not fit
// in the returned sequence, and the registry that bounds how many of them may live.
//
// An iterator holds a copy of its remaining items, so later exports and withdrawals do not
// change it. Clients should destroy() iterators; the registry reclaims those left idle for
// kIteratorIdleMs and, when kMaxIterators are alive, the least recently used one.
#pragma once

#include <CosTrading.hh>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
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

class COfferIterator : public virtual POA_CosTrading::OfferIterator, public CIteratorBase {
 public:
  COfferIterator(std::weak_ptr<CIteratorRegistry> registry, std::vector<CosTrading::Offer> items);
  CORBA::ULong max_left() override;
  // Returns up to n offers; TRUE when offers remain after this call.
  CORBA::Boolean next_n(CORBA::ULong n, CosTrading::OfferSeq_out offers) override;
  void destroy() override;

 private:
  std::vector<CosTrading::Offer> mItems;
  size_t mNext = 0;
};

class COfferIdIterator : public virtual POA_CosTrading::OfferIdIterator, public CIteratorBase {
 public:
  COfferIdIterator(std::weak_ptr<CIteratorRegistry> registry, std::vector<std::string> items);
  CORBA::ULong max_left() override;
  // Returns up to n ids; TRUE when ids remain after this call.
  CORBA::Boolean next_n(CORBA::ULong n, CosTrading::OfferIdSeq_out ids) override;
  void destroy() override;

 private:
  std::vector<std::string> mItems;
  size_t mNext = 0;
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
