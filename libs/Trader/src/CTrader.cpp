/*
 * Connects a trader's public faces to one shared core that holds its offers and attributes. A
 * CTrader is entered in a process-wide list while it lives; the two Find functions compare a
 * reference with the interfaces of the listed cores and wrap the one that matches, so in-process
 * callers work on that trader's own offers. Writes made through CLocalRegister are reported to the
 * core after they succeed. Activate registers a servant with a POA and records its id; the
 * destructor deactivates the ids held in mServants.
 */
#include <Trader/CTrader.h>

#include "TraderParts.h"

#include <Trader/CServiceTypeRepository.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace Trader {

namespace detail {

// Returns a reference the caller owns and appends the servant's object id to ids, for deactivation
// later.
CORBA::Object_ptr Activate(PortableServer::POA_ptr poa, PortableServer::ServantBase* servant,
                           const char* name, std::vector<PortableServer::ObjectId_var>& ids) {
  PortableServer::ObjectId_var id;
  try {
    id = poa->activate_object(servant);
  } catch (const PortableServer::POA::WrongPolicy&) {
    // activate_object needs a POA that assigns ids itself; one with user-assigned ids raises
    // WrongPolicy, so a name is made up here. The counter is shared by all calls in the process,
    // which keeps ids distinct: a first call with name "A" gives "Trader-A-1", a next one with "B"
    // gives "Trader-B-2".
    static std::atomic<unsigned long> counter{0};
    const std::string text = std::string("Trader-") + name + "-" + std::to_string(++counter);
    id = PortableServer::string_to_ObjectId(text.c_str());
    poa->activate_object_with_id(id.in(), servant);
  }
  CORBA::Object_ptr ref = poa->id_to_reference(id.in());
  ids.push_back(id._retn());
  return ref;
}

}  // namespace detail

namespace {

// The live traders of this process, for CLocalRegister::Find and CLocalLookup::Find.
std::mutex sLiveLock;
// The raw pointer is only a key for removal and is never dereferenced. The weak pointer keeps the
// list from prolonging a core's life.
std::vector<std::pair<const CTrader*, std::weak_ptr<detail::CTraderCore>>> sLive;

void AddLive(const CTrader* trader, const std::shared_ptr<detail::CTraderCore>& core) {
  std::lock_guard<std::mutex> guard(sLiveLock);
  sLive.emplace_back(trader, core);
}

void RemoveLive(const CTrader* trader) {
  std::lock_guard<std::mutex> guard(sLiveLock);
  sLive.erase(std::remove_if(sLive.begin(), sLive.end(),
                             [trader](const auto& live) { return live.first == trader; }),
              sLive.end());
}

// The core of a live trader whose own interface (what ownInterface returns, caller
// owns) is equivalent to reference; null when none is, or reference is nil. The
// references are compared locally: no call leaves the process.
template <class F>
std::shared_ptr<detail::CTraderCore> findLiveCore(CORBA::Object_ptr reference, F ownInterface) {
  if (CORBA::is_nil(reference)) return nullptr;
  // Strong pointers are collected under the lock and compared after it is released, so no ORB call
  // runs while sLiveLock is held and no core can vanish during the comparison. Entries whose core
  // has already gone are skipped.
  std::vector<std::shared_ptr<detail::CTraderCore>> live;
  {
    std::lock_guard<std::mutex> guard(sLiveLock);
    for (const auto& entry : sLive)
      if (auto core = entry.second.lock()) live.push_back(std::move(core));
  }
  for (auto& core : live) {
    // The _var releases the reference ownInterface returned, on each pass.
    CORBA::Object_var mine = ownInterface(*core);
    if (!CORBA::is_nil(mine.in()) && mine->_is_equivalent(reference)) return core;
  }
  return nullptr;
}

}  // namespace

CLocalRegister::CLocalRegister(std::shared_ptr<detail::CTraderCore> core)
    : mCore(std::move(core)) {}

std::shared_ptr<CLocalRegister> CLocalRegister::Find(CosTrading::Register_ptr reg) {
  auto core = findLiveCore(reg, [](detail::CTraderCore& c) { return c.registerIf(); });
  return core ? std::make_shared<CLocalRegister>(std::move(core)) : nullptr;
}

std::string CLocalRegister::export_with_own_id(CORBA::Object_ptr reference, const char* type,
                                               const CosTrading::PropertySeq& properties,
                                               const char* idProperty) {
  if (!idProperty) throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO);
  CORBA::String_var id = mCore->exportOffer(reference, type, properties, idProperty);
  // Reached only if the export did not throw, so a failed export is not reported.
  mCore->noteWrite(tWriter::kInProcess);
  return id.in();
}

std::size_t CLocalRegister::withdraw_matching(const char* type, const char* constraint) {
  const std::size_t withdrawn = mCore->withdrawMatching(type, constraint);
  // One notice covers the whole call: three offers withdrawn give one notice, none withdrawn gives
  // none.
  if (withdrawn > 0) mCore->noteWrite(tWriter::kInProcess);
  return withdrawn;
}

CLocalLookup::CLocalLookup(std::shared_ptr<detail::CTraderCore> core) : mCore(std::move(core)) {}

std::shared_ptr<CLocalLookup> CLocalLookup::Find(CosTrading::Lookup_ptr lookup) {
  auto core = findLiveCore(lookup, [](detail::CTraderCore& c) { return c.lookupIf(); });
  return core ? std::make_shared<CLocalLookup>(std::move(core)) : nullptr;
}

CosTrading::OfferSeq* CLocalLookup::matching_offers(const char* type, const char* constraint,
                                                    std::size_t limit) {
  return mCore->matchingOffers(type, constraint, limit);
}

std::size_t CLocalLookup::offer_count() const {
  return mCore->offerCount();
}

std::map<std::string, std::size_t> CLocalLookup::offer_counts_by_type() const {
  return mCore->offerCountsByType();
}

CTrader::SupportAttributes::SupportAttributes(std::shared_ptr<detail::CTraderCore> core)
    : mCore(std::move(core)) {}

CORBA::Object_ptr CTrader::SupportAttributes::type_repos() const {
  // Borrowed: the core keeps its own reference; hand out that one.
  CORBA::Object_var ref = mCore->typeRepos();
  return ref.in();  // still held by the core
}

void CTrader::SupportAttributes::type_repos(CORBA::Object_ptr repos) {
  // setTypeRepos hands back the replaced reference; the _var releases it on return.
  CORBA::Object_var old = mCore->setTypeRepos(repos);
}

CORBA::Boolean CTrader::SupportAttributes::supports_modifiable_properties() const {
  return mCore->attributes().supportsModifiable;
}
CORBA::Boolean CTrader::SupportAttributes::supports_dynamic_properties() const {
  return mCore->attributes().supportsDynamic;
}
CORBA::Boolean CTrader::SupportAttributes::supports_proxy_offers() const {
  return mCore->attributes().supportsProxy;
}

CosTrading::Lookup_ptr CTrader::TradingComponents::lookup_if() const {
  return mLookup.in();
}
CosTrading::Register_ptr CTrader::TradingComponents::register_if() const {
  return mRegister.in();
}
CosTrading::Admin_ptr CTrader::TradingComponents::admin_if() const {
  return mAdmin.in();
}
CosTrading::Link_ptr CTrader::TradingComponents::link_if() const {
  return CosTrading::Link::_nil();
}
CosTrading::Proxy_ptr CTrader::TradingComponents::proxy_if() const {
  return CosTrading::Proxy::_nil();
}

void CTrader::set_write_observer(tWriteObserver observer) {
  mCore->setWriteObserver(std::move(observer));
}

// Members are initialised in declaration order, so mCore is already set when mSupport copies it;
// the core parameter has been moved from by then and must not be used.
CTrader::CTrader(std::shared_ptr<detail::CTraderCore> core, PortableServer::POA_ptr poa)
    : mCore(std::move(core)),
      mPoa(PortableServer::POA::_duplicate(poa)),
      mServants(std::make_unique<Servants>()),
      mSupport(mCore) {
  AddLive(this, mCore);
}

CTrader::~CTrader() {
  // Leaves the list first, so that a Find starting from here on no longer meets this trader while
  // its servants are being deactivated.
  RemoveLive(this);
  if (!mServants) return;
  for (auto& id : mServants->ids) {
    // The try is inside the loop so that one failing id does not keep the others from being
    // deactivated, and no exception leaves the destructor.
    try {
      mPoa->deactivate_object(id.in());
    } catch (...) {
      // The POA or the ORB is already gone; the servants go with our references below.
    }
  }
}

}  // namespace Trader
