// The state and the operations of one trader, shared by its Lookup, Register and Admin servants.
//
// Locks: mStoreLock (shared for queries, exclusive for writes of offers); mAttrLock (the
// attributes and the repository reference; taken briefly, never while mStoreLock is held for
// writing); mCacheLock (compiled expressions); mIterLock (live iterators); mObserverLock (the
// write observer, taken with no other lock held). No lock is held across a call to another
// object, and no operation calls the offered objects.
#pragma once

#include "Constraint.h"
#include "OfferStore.h"
#include "TypeStore.h"

#include <Trader/CTrader.h>

#include <CosTrading.hh>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace Trader::detail {

enum class tConformance { kQuery, kSimple, kStandalone };

// The trader's attributes (the Admin interface can change them).
struct TraderAttributes {
  CORBA::ULong defSearchCard = 0, maxSearchCard = 0;
  CORBA::ULong defMatchCard = 0, maxMatchCard = 0;
  CORBA::ULong defReturnCard = 0, maxReturnCard = 0;
  CORBA::ULong defHopCount = 0, maxHopCount = 0;
  CORBA::ULong maxList = 0;  // 0: no limit
  CosTrading::FollowOption defFollowPolicy = CosTrading::local_only;
  CosTrading::FollowOption maxFollowPolicy = CosTrading::local_only;
  CosTrading::FollowOption maxLinkFollowPolicy = CosTrading::local_only;
  bool supportsModifiable = true;
  bool supportsDynamic = false;
  bool supportsProxy = false;
  tConformance conformance = tConformance::kStandalone;
};

class CIteratorRegistry;

// A random engine of the calling thread.
std::mt19937_64& Random();

class CTraderCore {
 public:
  CTraderCore(CORBA::ORB_ptr orb, PortableServer::POA_ptr poa, const TraderAttributes& attrs,
              std::shared_ptr<CTypeStore> types, CORBA::Object_ptr typeRepos);
  ~CTraderCore();

  // --- attributes (thread-safe) ---
  TraderAttributes attributes() const;
  // Runs change on the attributes under the lock and returns its result.
  template <class F>
  auto changeAttributes(F change) {
    std::lock_guard<std::mutex> guard(mAttrLock);
    return change(mAttrs);
  }

  // The repository reference (caller owns the result) and its store.
  CORBA::Object_ptr typeRepos() const;
  std::shared_ptr<CTypeStore> typeStore() const;
  // Uses repos from now on; returns the previous reference (caller owns). Throws
  // CORBA::BAD_PARAM when repos is nil or not a repository served by this process.
  CORBA::Object_ptr setTypeRepos(CORBA::Object_ptr repos);

  // The trader's own interfaces, set once by CTrader after activation.
  void setComponents(CosTrading::Lookup_ptr lookup, CosTrading::Register_ptr reg,
                     CosTrading::Admin_ptr admin);
  CosTrading::Lookup_ptr lookupIf() const;      // caller owns
  CosTrading::Register_ptr registerIf() const;  // caller owns
  CosTrading::Admin_ptr adminIf() const;        // caller owns

  CosTrading::Admin::OctetSeq* requestIdStem() const;
  CosTrading::Admin::OctetSeq* setRequestIdStem(const CosTrading::Admin::OctetSeq& stem);

  // --- operations; each raises the IDL's exceptions ---
  void query(const char* type, const char* constr, const char* pref,
             const CosTrading::PolicySeq& policies,
             const CosTrading::Lookup::SpecifiedProps& desired, CORBA::ULong how_many,
             CosTrading::OfferSeq_out offers, CosTrading::OfferIterator_out offer_itr,
             CosTrading::PolicyNameSeq_out limits_applied);
  // With idProperty, the new offer's string property of that name holds the new offer id
  // from the start (replacing any value among properties).
  char* exportOffer(CORBA::Object_ptr reference, const char* type,
                    const CosTrading::PropertySeq& properties, const char* idProperty = nullptr);
  void withdraw(const char* id);
  CosTrading::Register::OfferInfo* describe(const char* id);
  void modify(const char* id, const CosTrading::PropertyNameSeq& del_list,
              const CosTrading::PropertySeq& modify_list);
  void withdrawUsingConstraint(const char* type, const char* constr);
  // withdrawUsingConstraint that returns how many offers it withdrew (none raises nothing).
  size_t withdrawMatching(const char* type, const char* constr);
  // The first limit offers of exactly type that match constr, in export order, with all
  // their properties; none of the cardinality limits applies. Raises what withdrawMatching
  // raises for the type and the constraint.
  CosTrading::OfferSeq* matchingOffers(const char* type, const char* constr, size_t limit);
  void listOffers(CORBA::ULong how_many, CosTrading::OfferIdSeq_out ids,
                  CosTrading::OfferIdIterator_out id_itr);

  // The observer of writes (CTrader::set_write_observer) and the call that tells it of one.
  // noteWrite never throws; call it after a write that changed the offers, with no lock held.
  void setWriteObserver(tWriteObserver observer);
  void noteWrite(tWriter writer) noexcept;

  // Number of stored offers.
  size_t offerCount() const;
  // Number of offers of each type that holds any.
  std::map<std::string, size_t> offerCountsByType() const;
  // Number of live iterators.
  size_t iteratorCount() const;

  // A compiled constraint (preference = false) or preference for a type of snap; cached.
  // Throws CompileError.
  std::shared_ptr<const CExpression> compile(const TypeSnapshot& snap, const TypeInfo* type,
                                             const char* text, bool preference);
  // The constraint of the in-process calls (withdrawMatching, matchingOffers);
  // IllegalConstraint for a text that does not compile.
  std::shared_ptr<const CExpression> localConstraint(const TypeSnapshot& snap, const TypeInfo& type,
                                                     const char* constr);

 private:
  // query, in steps (TraderQuery.cpp). A plan holds one query's checked arguments.
  struct QueryPlan;
  QueryPlan parseQuery(const char* type, const char* constr, const char* pref,
                       const CosTrading::PolicySeq& policies,
                       const CosTrading::Lookup::SpecifiedProps& desired);
  // Builds the indexes the plan's constraint can use that do not exist yet.
  void indexQuery(const QueryPlan& plan);
  // The offers that match, in search order, within the plan's cardinalities (the limits met
  // are added to the plan). mStoreLock held, shared.
  std::vector<const Offer*> collectOffers(QueryPlan& plan) const;
  // Orders matched by preference.
  static void orderOffers(const CExpression& preference, std::vector<const Offer*>& matched);
  // Copies what desired asks for of the first how_many offers of matched, up to the return
  // card, into result and of the others into rest. mStoreLock held, shared.
  static void packageOffers(QueryPlan& plan, const std::vector<const Offer*>& matched,
                            const CosTrading::Lookup::SpecifiedProps& desired,
                            CORBA::ULong how_many, CosTrading::OfferSeq& result,
                            std::vector<CosTrading::Offer>& rest);

  std::shared_ptr<const TypeSnapshot> snapshot() const;
  void checkProperty(const TypeInfo* info, const char* type, const CosTrading::Property& prop,
                     bool forModify, bool present) const;
  // A property as stored: name interned, value decoded.
  NamedValue storedProperty(const CosTrading::Property& prop);

  CORBA::ORB_var mOrb;
  PortableServer::POA_var mPoa;

  mutable std::mutex mAttrLock;
  TraderAttributes mAttrs;
  std::shared_ptr<CTypeStore> mTypes;
  CORBA::Object_var mTypeRepos;
  CosTrading::Lookup_var mLookup;
  CosTrading::Register_var mRegister;
  CosTrading::Admin_var mAdmin;
  CosTrading::Admin::OctetSeq mStem;

  mutable std::shared_mutex mStoreLock;
  COfferStore mStore;  // guarded by mStoreLock

  CNameTable mNames;

  std::mutex mCacheLock;
  std::unordered_map<std::string, std::shared_ptr<const CExpression>> mCache;

  std::shared_ptr<CIteratorRegistry> mIterators;

  std::mutex mObserverLock;  // held while the observer runs, so that a new one waits for it
  tWriteObserver mObserver;  // guarded by mObserverLock
  std::atomic<bool> mHasObserver{false};
};

}  // namespace Trader::detail
