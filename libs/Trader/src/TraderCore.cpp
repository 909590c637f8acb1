/*
 * Stores, changes, lists and matches a trader's offers, and keeps the attributes, type store and
 * compiled expressions that this work needs. An operation first reads what mAttrLock guards
 * (attributes, type snapshot), then takes mStoreLock, so the two locks do not nest. Arguments are
 * checked against the snapshot's type before the store changes, and an offer is built whole before
 * it is inserted or replaces its old version, so a call that fails a check leaves the offers as
 * they were. Constraints pass through a cache of compiled expressions, and an equality the
 * constraint offers as an index hint narrows the search to one bucket.
 */
#include "TraderCore.h"

#include "Iterators.h"
#include "Names.h"

#include <Trader/CServiceTypeRepository.h>

#include <CosTradingDynamic.hh>

#include <unistd.h>
#include <algorithm>
#include <cstring>
#include <random>
#include <set>

namespace Trader::detail {
namespace {

constexpr size_t kExpressionCacheSize = 512;  // compiled texts kept before the cache is cleared
// 8 random octets followed by 4 of the process id, as the constructor fills them.
constexpr size_t kRequestIdStemOctets = 12;

// The kind test comes first and is cheap: a string or a long is answered without the structural
// comparison. An alias passes it too, because equivalent() looks through aliases.
bool IsDynamic(CORBA::TypeCode_ptr tc) {
  const CORBA::TCKind kind = tc->kind();
  return (kind == CORBA::tk_struct || kind == CORBA::tk_alias) &&
         tc->equivalent(CosTradingDynamic::_tc_DynamicProp);
}

}  // namespace

// One engine per thread, seeded on the thread's first call, so no lock is needed. Use the
// reference on the calling thread and do not hand it to another.
std::mt19937_64& Random() {
  thread_local std::mt19937_64 engine(std::random_device{}());
  return engine;
}

// The object references are duplicated because the _var members release what they hold; the caller
// keeps its own references.
CTraderCore::CTraderCore(CORBA::ORB_ptr orb, PortableServer::POA_ptr poa,
                         const TraderAttributes& attrs, std::shared_ptr<CTypeStore> types,
                         CORBA::Object_ptr typeRepos)
    : mOrb(CORBA::ORB::_duplicate(orb)),
      mPoa(PortableServer::POA::_duplicate(poa)),
      mAttrs(attrs),
      mTypes(std::move(types)),
      mTypeRepos(CORBA::Object::_duplicate(typeRepos)),
      mIterators(std::make_shared<CIteratorRegistry>(poa)) {
  mStem.length(kRequestIdStemOctets);
  std::uint64_t r = Random()();
  const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
  // Low octet first whatever the host's byte order: a process id of 0x1234 gives octets 8 to 11 as
  // 34 12 00 00.
  for (CORBA::ULong i = 0; i < 8; ++i) mStem[i] = static_cast<CORBA::Octet>(r >> (8 * i));
  for (CORBA::ULong i = 0; i < 4; ++i) mStem[8 + i] = static_cast<CORBA::Octet>(pid >> (8 * i));
}

// The body runs before the members are destroyed, so the registry and mPoa still exist while the
// iterators are released.
CTraderCore::~CTraderCore() {
  mIterators->releaseAll();
}

// Returns a copy, so a caller sees one consistent set of values and holds no lock while using it.
TraderAttributes CTraderCore::attributes() const {
  std::lock_guard<std::mutex> guard(mAttrLock);
  return mAttrs;
}

CORBA::Object_ptr CTraderCore::typeRepos() const {
  std::lock_guard<std::mutex> guard(mAttrLock);
  return CORBA::Object::_duplicate(mTypeRepos.in());
}

std::shared_ptr<CTypeStore> CTraderCore::typeStore() const {
  std::lock_guard<std::mutex> guard(mAttrLock);
  return mTypes;
}

// Looks for the servant behind repos in this process, since the type store is reached through the
// C++ object and not through CORBA calls. The search runs without mAttrLock; the new reference and
// store are then put in place together under it.
CORBA::Object_ptr CTraderCore::setTypeRepos(CORBA::Object_ptr repos) {
  if (CORBA::is_nil(repos)) throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO);
  std::shared_ptr<CTypeStore> store;
  std::vector<PortableServer::POA_var> poas;
  // The trader's own POA is tried first, then the root POA. If the root POA cannot be resolved,
  // the search goes on with the first alone.
  poas.push_back(PortableServer::POA::_duplicate(mPoa.in()));
  try {
    CORBA::Object_var obj = mOrb->resolve_initial_references("RootPOA");
    poas.push_back(PortableServer::POA::_narrow(obj.in()));
  } catch (const CORBA::Exception&) {
  }
  for (auto& poa : poas) {
    if (CORBA::is_nil(poa.in())) continue;
    try {
      // reference_to_servant returns a counted servant, which the _var releases at the end of the
      // try block. It throws for a reference of another POA, and the loop then moves on to the
      // next one.
      PortableServer::Servant_var<PortableServer::ServantBase> servant =
          poa->reference_to_servant(repos);
      // A servant of another class gives null here, so store stays empty and the call ends in
      // BAD_PARAM.
      if (auto* local = dynamic_cast<CServiceTypeRepository*>(servant.in())) {
        store = local->store();
        break;
      }
    } catch (const CORBA::Exception&) {
      // Not served by this POA.
    }
  }
  // Thrown before anything is assigned: the previous repository stays in use.
  if (!store) throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO);
  std::lock_guard<std::mutex> guard(mAttrLock);
  // _retn() takes the old reference out without releasing it. Assigning to mTypeRepos first would
  // release the reference the caller is to receive.
  CORBA::Object_var old = mTypeRepos._retn();
  mTypeRepos = CORBA::Object::_duplicate(repos);
  mTypes = std::move(store);
  return old._retn();
}

void CTraderCore::setComponents(CosTrading::Lookup_ptr lookup, CosTrading::Register_ptr reg,
                                CosTrading::Admin_ptr admin) {
  std::lock_guard<std::mutex> guard(mAttrLock);
  mLookup = CosTrading::Lookup::_duplicate(lookup);
  mRegister = CosTrading::Register::_duplicate(reg);
  mAdmin = CosTrading::Admin::_duplicate(admin);
}

// Nil until setComponents has run; the same holds for registerIf and adminIf.
CosTrading::Lookup_ptr CTraderCore::lookupIf() const {
  std::lock_guard<std::mutex> guard(mAttrLock);
  return CosTrading::Lookup::_duplicate(mLookup.in());
}

CosTrading::Register_ptr CTraderCore::registerIf() const {
  std::lock_guard<std::mutex> guard(mAttrLock);
  return CosTrading::Register::_duplicate(mRegister.in());
}

CosTrading::Admin_ptr CTraderCore::adminIf() const {
  std::lock_guard<std::mutex> guard(mAttrLock);
  return CosTrading::Admin::_duplicate(mAdmin.in());
}

CosTrading::Admin::OctetSeq* CTraderCore::requestIdStem() const {
  std::lock_guard<std::mutex> guard(mAttrLock);
  return new CosTrading::Admin::OctetSeq(mStem);
}

CosTrading::Admin::OctetSeq* CTraderCore::setRequestIdStem(
    const CosTrading::Admin::OctetSeq& stem) {
  std::lock_guard<std::mutex> guard(mAttrLock);
  // Copied before the assignment, so that the caller gets the previous stem; the caller owns the
  // copy.
  auto* old = new CosTrading::Admin::OctetSeq(mStem);
  mStem = stem;
  return old;
}

std::shared_ptr<const TypeSnapshot> CTraderCore::snapshot() const {
  return typeStore()->snapshot();
}

// Looks the text up under a key of everything the result depends on, and compiles on a miss. text
// must not be null; type may be, and then adds no name to the key.
std::shared_ptr<const CExpression> CTraderCore::compile(const TypeSnapshot& snap,
                                                        const TypeInfo* type, const char* text,
                                                        bool preference) {
  std::string key;
  key.reserve(std::strlen(text) + 48);
  // For type "Printer" and constraint "Cost < 5" the key is the generation's bytes, 'C',
  // "Printer", a NUL, "Cost < 5". The generation keeps a text compiled against one state of the
  // types from being returned for another, and the NUL keeps type "AB" with text "C" apart from
  // type "A" with text "BC".
  key.append(reinterpret_cast<const char*>(&snap.generation), sizeof(snap.generation));
  key.push_back(preference ? 'P' : 'C');
  if (type) key.append(type->name);
  key.push_back('\0');
  key.append(text);
  {
    std::lock_guard<std::mutex> guard(mCacheLock);
    const auto it = mCache.find(key);
    if (it != mCache.end()) return it->second;
  }
  // Compiled with no lock held, so a slow text does not block other lookups. Two threads may
  // compile the same text at once: emplace keeps the first entry and the second caller uses its
  // own result. A CompileError leaves the cache unchanged.
  auto expr = CExpression::Compile(text, type, preference);
  std::lock_guard<std::mutex> guard(mCacheLock);
  // Expressions still in use survive the clearing, because their users hold shared pointers.
  if (mCache.size() >= kExpressionCacheSize) mCache.clear();
  mCache.emplace(std::move(key), expr);
  return expr;
}

// ---------------------------------------------------------------------------------------------
// Register

void CTraderCore::checkProperty(const TypeInfo* info, const char* type,
                                const CosTrading::Property& prop, bool forModify,
                                bool present) const {
  const char* name = prop.name.in();
  if (!name || !IsValidPropertyName(name)) throw CosTrading::IllegalPropertyName(name ? name : "");
  // info is null when modify finds no type for the offer in the snapshot; the property is then
  // treated like an undeclared one.
  const PropDef* def = info ? info->find(name) : nullptr;
  if (!def) return;  // properties the type does not declare are allowed as they are
  CORBA::TypeCode_var tc = prop.value.type();
  const bool dynamic = IsDynamic(tc.in());
  if (dynamic && def->readonly()) throw CosTrading::ReadonlyDynamicProperty(type, name);
  // A readonly property may be given a value once: modify can add it to an offer that lacks it,
  // but cannot change one that is present.
  if (forModify && def->readonly() && present)
    throw CosTrading::Register::ReadonlyProperty(type, name);
  // A dynamic value carries the TypeCode of the DynamicProp struct and not that of the declared
  // type, so it is left out of this comparison.
  if (!dynamic && !tc->equivalent(def->type.in()))
    throw CosTrading::PropertyTypeMismatch(type, prop);
}

// Call it after checkProperty has accepted the property: the name is used here without a null
// check.
NamedValue CTraderCore::storedProperty(const CosTrading::Property& prop) {
  NamedValue nv;
  nv.name = mNames.intern(prop.name.in());
  nv.value = DecodeAny(prop.value, true);
  return nv;
}

// Checks and decoding are done before mStoreLock is taken, which keeps the exclusive section down
// to numbering, stamping and inserting.
char* CTraderCore::exportOffer(CORBA::Object_ptr reference, const char* type,
                               const CosTrading::PropertySeq& properties, const char* idProperty) {
  if (CORBA::is_nil(reference)) throw CosTrading::Register::InvalidObjectRef(reference);
  const auto snap = snapshot();
  const TypeInfo& info = snap->existing(type);
  if (info.masked) throw CosTrading::UnknownServiceType(type);

  // Finds duplicates here, and later answers whether a mandatory property or idProperty was
  // supplied.
  std::set<std::string, std::less<>> names;
  for (CORBA::ULong i = 0; i < properties.length(); ++i) {
    checkProperty(&info, type, properties[i], false, false);
    if (!names.insert(properties[i].name.in()).second)
      throw CosTrading::DuplicatePropertyName(properties[i].name.in());
  }
  for (const auto& def : info.allProps) {
    if (def.mandatory() && !names.count(def.name))
      throw CosTrading::MissingMandatoryProperty(type, def.name.c_str());
  }

  // The offer's own id goes into idProperty: a string wherever the type declares it.
  NamedValue* stamp = nullptr;
  if (idProperty) {
    if (!IsValidPropertyName(idProperty)) throw CosTrading::IllegalPropertyName(idProperty);
    const PropDef* def = info.find(idProperty);
    if (def && !def->type->equivalent(CORBA::_tc_string)) {
      // The exception carries a whole property, so one is made up with the name and an empty
      // string, the kind of value the id would have been.
      CosTrading::Property wrong;
      wrong.name = idProperty;
      wrong.value <<= "";
      throw CosTrading::PropertyTypeMismatch(type, wrong);
    }
  }

  auto offer = std::make_shared<Offer>();
  offer->type = mNames.intern(type);
  offer->reference = CORBA::Object::_duplicate(reference);
  // Exactly the properties kept: a trader holds many offers.
  offer->decoded.reserve(properties.length() + (idProperty && !names.count(idProperty) ? 1 : 0));
  for (CORBA::ULong i = 0; i < properties.length(); ++i) {
    offer->decoded.push_back(storedProperty(properties[i]));
    // The pointer stays valid through the later push_backs because the reserve above made room for
    // them all. With 3 properties and an idProperty not among them it reserved 4.
    if (idProperty && !stamp && *offer->decoded.back().name == idProperty)
      stamp = &offer->decoded.back();
  }
  if (idProperty && !stamp) {
    offer->decoded.emplace_back();
    stamp = &offer->decoded.back();
    stamp->name = mNames.intern(idProperty);
  }

  std::unique_lock<std::shared_mutex> lock(mStoreLock);
  // The sequence number is set before the id is asked for, and the id is stamped in before the
  // insert, so a reader never finds the offer without it.
  offer->seq = mStore.nextSeq();
  std::string id = offer->id();
  if (stamp) {
    // Starts from a fresh value, so that nothing of what the client sent under this name remains,
    // whatever its type was.
    stamp->value = PropValue();
    stamp->value.cls = tValueClass::kString;
    stamp->value.plainKind = CORBA::tk_string;
    stamp->value.s = StoredText(id);
  }
  mStore.shareTexts(*offer);
  mStore.insert(offer);
  return CORBA::string_dup(id.c_str());
}

void CTraderCore::withdraw(const char* id) {
  std::unique_lock<std::shared_mutex> lock(mStoreLock);
  // Held by value, so the offer stays alive while erase removes the store's own pointer.
  const OfferPtr offer = mStore.find(id);
  mStore.erase(offer);
}

CosTrading::Register::OfferInfo* CTraderCore::describe(const char* id) {
  auto info = std::make_unique<CosTrading::Register::OfferInfo>();
  // Held until the properties are copied: offer is a reference to the store's pointer, not a
  // counted copy.
  std::shared_lock<std::shared_mutex> lock(mStoreLock);
  const OfferPtr& offer = mStore.find(id);
  info->reference = CORBA::Object::_duplicate(offer->reference.in());
  info->type = offer->type->c_str();
  ToProperties(offer->decoded, info->properties);
  return info.release();
}

// Never edits the stored offer: it checks both lists, builds a second offer and swaps it in. An
// exception at any point before the swap leaves the old version in place.
void CTraderCore::modify(const char* id, const CosTrading::PropertyNameSeq& del_list,
                         const CosTrading::PropertySeq& modify_list) {
  if (!attributes().supportsModifiable) throw CosTrading::NotImplemented();
  // Taken before mStoreLock, like the attributes above, because both need mAttrLock, which must
  // not be taken while the store is locked for writing.
  const auto snap = snapshot();
  std::unique_lock<std::shared_mutex> lock(mStoreLock);
  // The counted copy also keeps alive the text that type points to below.
  const OfferPtr old = mStore.find(id);
  const TypeInfo* info = snap->find(*old->type);
  const char* type = old->type->c_str();

  auto present = [&](const char* name) { return FindProp(old->decoded, name) != nullptr; };
  // Shared by both lists, so a name that is deleted and modified in one call is a duplicate, as is
  // one given twice in the same list.
  std::set<std::string, std::less<>> touched;
  for (CORBA::ULong i = 0; i < del_list.length(); ++i) {
    const char* name = del_list[i].in();
    if (!name || !IsValidPropertyName(name))
      throw CosTrading::IllegalPropertyName(name ? name : "");
    if (!touched.insert(name).second) throw CosTrading::DuplicatePropertyName(name);
    const PropDef* def = info ? info->find(name) : nullptr;
    if (def && def->mandatory()) throw CosTrading::Register::MandatoryProperty(type, name);
    if (!present(name)) throw CosTrading::Register::UnknownPropertyName(name);
    if (def && def->readonly()) throw CosTrading::Register::ReadonlyProperty(type, name);
  }
  size_t added = 0;  // properties of modify_list the offer does not have yet
  for (CORBA::ULong i = 0; i < modify_list.length(); ++i) {
    const char* name = modify_list[i].name.in();
    // Tests for null because the name is not checked until the next line, where a null one raises
    // IllegalPropertyName.
    const bool had = name && present(name);
    checkProperty(info, type, modify_list[i], true, had);
    if (!touched.insert(name).second) throw CosTrading::DuplicatePropertyName(name);
    if (!had) ++added;
  }

  // Every check passed: build the new version of the offer.
  auto offer = std::make_shared<Offer>();
  // The sequence number is carried over, not drawn anew: this is the same offer in a new version.
  offer->seq = old->seq;
  offer->type = old->type;
  offer->reference = CORBA::Object::_duplicate(old->reference.in());
  // An offer of 5 properties with 2 deleted and 3 modified, 1 of them new, needs 5 - 2 + 1 = 4.
  // The subtraction cannot wrap, since each deleted name was found in the offer and counted once.
  offer->decoded.reserve(old->decoded.size() - del_list.length() + added);
  // Marks the entries of modify_list that replaced a property in place; the unmarked ones are
  // appended after the loop, so kept properties stay in their order.
  std::vector<bool> used(modify_list.length(), false);
  for (const NamedValue& nv : old->decoded) {
    const char* name = nv.name->c_str();
    bool deleted = false;
    for (CORBA::ULong j = 0; j < del_list.length() && !deleted; ++j)
      deleted = std::strcmp(del_list[j].in(), name) == 0;
    if (deleted) continue;
    // The list's length stands for "not modified".
    CORBA::ULong changed = modify_list.length();
    for (CORBA::ULong j = 0; j < modify_list.length(); ++j) {
      if (std::strcmp(modify_list[j].name.in(), name) == 0) {
        changed = j;
        used[j] = true;
      }
    }
    if (changed < modify_list.length()) {
      offer->decoded.push_back(storedProperty(modify_list[changed]));
      offer->decoded.back().name = nv.name;
    } else {
      offer->decoded.push_back(nv);
    }
  }
  for (CORBA::ULong j = 0; j < modify_list.length(); ++j) {
    if (!used[j]) offer->decoded.push_back(storedProperty(modify_list[j]));
  }
  // Deleting a mandatory property was refused above, so this catches an offer that already lacked
  // one, where modify_list does not supply it either.
  if (info) {
    for (const auto& def : info->allProps) {
      if (def.mandatory() && !FindProp(offer->decoded, def.name))
        throw CosTrading::Register::MandatoryProperty(type, def.name.c_str());
    }
  }

  // The exclusive lock has been held since old was looked up, so old is still the stored version.
  mStore.replace(old, offer);
}

void CTraderCore::withdrawUsingConstraint(const char* type, const char* constr) {
  if (withdrawMatching(type, constr) == 0)
    throw CosTrading::Register::NoMatchingOffers(constr ? constr : "");
}

std::shared_ptr<const CExpression> CTraderCore::localConstraint(const TypeSnapshot& snap,
                                                                const TypeInfo& type,
                                                                const char* constr) {
  // A null constraint is compiled as the empty text.
  try {
    return compile(snap, &type, constr ? constr : "", false);
  } catch (const CompileError&) {
    throw CosTrading::IllegalConstraint(constr ? constr : "");
  }
}

size_t CTraderCore::withdrawMatching(const char* type, const char* constr) {
  const auto snap = snapshot();
  const TypeInfo& info = snap->existing(type);
  const std::shared_ptr<const CExpression> constraint = localConstraint(*snap, info, constr);
  // Held from matching to erasing, so what is withdrawn is exactly what matched.
  std::unique_lock<std::shared_mutex> lock(mStoreLock);
  // Collected first and erased afterwards, because erasing would change the containers the loops
  // walk.
  std::vector<OfferPtr> doomed;
  if (COfferStore::TypeOffers* found = mStore.ofType(info.name)) {
    COfferStore::TypeOffers& to = *found;
    if (constraint->HasIndexHint()) {
      mStore.buildIndex(to, constraint->IndexProp());
      const auto& idx = to.index[constraint->IndexProp()];
      const auto bucket = idx.find(StoredText(constraint->IndexValue()));
      if (bucket != idx.end()) {
        for (const Offer* o : bucket->second) {
          // The bucket only narrows the candidates; the whole constraint is still tested. It holds
          // plain pointers, so withSeq fetches the owning one. That result is dereferenced
          // unchecked: an index may list only offers still in the type's list.
          if (constraint->Matches(o->decoded)) doomed.push_back(*to.withSeq(o->seq));
        }
      }
    } else {
      for (const auto& offer : to.offers) {
        if (constraint->Matches(offer->decoded)) doomed.push_back(offer);
      }
    }
  }
  mStore.eraseAll(doomed);
  return doomed.size();
}

// Builds a missing index first, then searches and copies under one shared lock, so other readers
// are not held up by the copying.
CosTrading::OfferSeq* CTraderCore::matchingOffers(const char* type, const char* constr,
                                                  size_t limit) {
  const auto snap = snapshot();
  const TypeInfo& info = snap->existing(type);
  const std::shared_ptr<const CExpression> constraint = localConstraint(*snap, info, constr);
  if (constraint->HasIndexHint()) {
    // Built under the exclusive lock, so that the read below needs only the shared one.
    std::unique_lock<std::shared_mutex> lock(mStoreLock);
    if (COfferStore::TypeOffers* found = mStore.ofType(info.name))
      mStore.buildIndex(*found, constraint->IndexProp());
  }
  // Plain pointers into the store, good only while the shared lock taken below is held; the
  // results are copied before it ends.
  std::vector<const Offer*> matched;
  auto result = std::make_unique<CosTrading::OfferSeq>();
  std::shared_lock<std::shared_mutex> lock(mStoreLock);
  if (const COfferStore::TypeOffers* to = mStore.ofType(info.name)) {
    auto consider = [&](const Offer* offer) {
      // Once limit is reached the rest are passed over without evaluating the constraint; a limit
      // of 0 gives an empty result.
      if (matched.size() < limit && constraint->Matches(offer->decoded)) matched.push_back(offer);
    };
    // The store may change between the two locks. If the type got its first offer in that gap
    // there is no index yet, and the scan of all its offers finds the same matches.
    const auto idx =
        constraint->HasIndexHint() ? to->index.find(constraint->IndexProp()) : to->index.end();
    if (idx != to->index.end()) {
      const auto bucket = idx->second.find(StoredText(constraint->IndexValue()));
      if (bucket != idx->second.end())
        for (const Offer* offer : bucket->second) consider(offer);
    } else {
      for (const auto& offer : to->offers) consider(offer.get());
    }
  }
  result->length(static_cast<CORBA::ULong>(matched.size()));
  for (CORBA::ULong i = 0; i < result->length(); ++i) {
    (*result)[i].reference = CORBA::Object::_duplicate(matched[i]->reference.in());
    ToProperties(matched[i]->decoded, (*result)[i].properties);
  }
  return result.release();
}

// ---------------------------------------------------------------------------------------------
// Admin

void CTraderCore::listOffers(CORBA::ULong how_many, CosTrading::OfferIdSeq_out ids,
                             CosTrading::OfferIdIterator_out id_itr) {
  const CORBA::ULong maxList = attributes().maxList;
  // The ids are copied out under the lock, so that the iterator can be activated with the store
  // unlocked.
  std::vector<std::string> all;
  {
    std::shared_lock<std::shared_mutex> lock(mStoreLock);
    all.reserve(mStore.size());
    for (const Offer* offer : mStore.all()) {
      if (maxList != 0 && all.size() >= maxList) break;
      all.push_back(offer->id());
    }
  }
  // With 250 offers, a maxList of 100 and how_many of 10, all holds 100 ids: 10 are returned
  // directly and 90 go to the iterator.
  const size_t inSeq = std::min<size_t>(how_many, all.size());
  auto seq = std::make_unique<CosTrading::OfferIdSeq>();
  seq->length(static_cast<CORBA::ULong>(inSeq));
  for (size_t i = 0; i < inSeq; ++i) (*seq)[static_cast<CORBA::ULong>(i)] = all[i].c_str();
  CosTrading::OfferIdIterator_var itr;
  if (inSeq < all.size()) {
    std::vector<std::string> rest(all.begin() + static_cast<std::ptrdiff_t>(inSeq), all.end());
    auto* servant = new COfferIdIterator(mIterators, std::move(rest));
    // Takes over the count the servant was created with, and does so before activate, so that the
    // servant is released even if activation throws.
    PortableServer::Servant_var<COfferIdIterator> hold(servant);
    CORBA::Object_var obj = mIterators->activate(servant);
    itr = CosTrading::OfferIdIterator::_narrow(obj.in());
  }
  // The out parameters are set last, when nothing can fail any more. The iterator is nil if the
  // sequence holds every id.
  ids = seq.release();
  id_itr = itr._retn();
}

// An empty observer turns notification off. Do not call this from within the observer: noteWrite
// holds the same non-recursive lock while it runs.
void CTraderCore::setWriteObserver(tWriteObserver observer) {
  std::lock_guard<std::mutex> guard(mObserverLock);
  mObserver = std::move(observer);
  mHasObserver = static_cast<bool>(mObserver);
}

void CTraderCore::noteWrite(tWriter writer) noexcept {
  // Lets writes skip the mutex when nobody observes. The observer is tested again under the lock,
  // as it may have been removed in between.
  if (!mHasObserver) return;
  std::lock_guard<std::mutex> guard(mObserverLock);
  try {
    if (mObserver) mObserver(writer);
  } catch (...) {
    // The write is done; an observer's failure is not the client's.
  }
}

size_t CTraderCore::offerCount() const {
  std::shared_lock<std::shared_mutex> lock(mStoreLock);
  return mStore.size();
}

std::map<std::string, size_t> CTraderCore::offerCountsByType() const {
  std::shared_lock<std::shared_mutex> lock(mStoreLock);
  return mStore.countsByType();
}

size_t CTraderCore::iteratorCount() const {
  return mIterators->count();
}

}  // namespace Trader::detail
