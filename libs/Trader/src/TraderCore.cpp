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

using Repos = CosTradingRepos::ServiceTypeRepository;

constexpr size_t kExpressionCacheSize = 512;  // compiled texts kept before the cache is cleared
constexpr size_t kRequestIdStemOctets = 12;

// Policy names.
constexpr const char* kSearchCard = "search_card";
constexpr const char* kMatchCard = "match_card";
constexpr const char* kReturnCard = "return_card";
constexpr const char* kExactTypeMatch = "exact_type_match";
constexpr const char* kUseModifiable = "use_modifiable_properties";
constexpr const char* kUseDynamic = "use_dynamic_properties";
constexpr const char* kUseProxy = "use_proxy_offers";
constexpr const char* kStartingTrader = "starting_trader";
constexpr const char* kRequestId = "request_id";
constexpr const char* kHopCount = "hop_count";
constexpr const char* kLinkFollowRule = "link_follow_rule";

// The policies of one query, after defaults and maxima.
struct QueryPolicies {
  CORBA::ULong searchCard = 0, matchCard = 0, returnCard = 0;
  bool exactTypeMatch = false;
  bool useModifiable = true;
};

void AddLimit(std::vector<const char*>& limits, const char* name) {
  if (std::find_if(limits.begin(), limits.end(),
                   [&](const char* n) { return std::strcmp(n, name) == 0; }) == limits.end())
    limits.push_back(name);
}

CORBA::ULong ReadCard(const CosTrading::Policy& policy) {
  CORBA::ULong value = 0;
  CORBA::TypeCode_var tc = policy.value.type();
  if (!tc->equivalent(CORBA::_tc_ulong) || !(policy.value >>= value))
    throw CosTrading::Lookup::PolicyTypeMismatch(policy);
  return value;
}

bool ReadBool(const CosTrading::Policy& policy) {
  CORBA::Boolean value = false;
  CORBA::TypeCode_var tc = policy.value.type();
  if (!tc->equivalent(CORBA::_tc_boolean) || !(policy.value >>= CORBA::Any::to_boolean(value)))
    throw CosTrading::Lookup::PolicyTypeMismatch(policy);
  return value;
}

QueryPolicies ParsePolicies(const CosTrading::PolicySeq& policies, const TraderAttributes& attrs,
                            std::vector<const char*>& limits) {
  QueryPolicies qp;
  qp.searchCard = attrs.defSearchCard;
  qp.matchCard = attrs.defMatchCard;
  qp.returnCard = attrs.defReturnCard;
  qp.useModifiable = attrs.supportsModifiable;

  std::set<std::string> seen;
  for (CORBA::ULong i = 0; i < policies.length(); ++i) {
    const char* name = policies[i].name.in();
    if (!name || !IsValidPolicyName(name))
      throw CosTrading::Lookup::IllegalPolicyName(name ? name : "");
    if (!seen.insert(name).second) throw CosTrading::DuplicatePolicyName(name);
  }
  for (CORBA::ULong i = 0; i < policies.length(); ++i) {
    const CosTrading::Policy& p = policies[i];
    const char* name = p.name.in();
    auto card = [&](CORBA::ULong max, const char* limitName) {
      CORBA::ULong v = ReadCard(p);
      if (v > max) {
        v = max;
        AddLimit(limits, limitName);
      }
      return v;
    };
    if (std::strcmp(name, kSearchCard) == 0) {
      qp.searchCard = card(attrs.maxSearchCard, kSearchCard);
    } else if (std::strcmp(name, kMatchCard) == 0) {
      qp.matchCard = card(attrs.maxMatchCard, kMatchCard);
    } else if (std::strcmp(name, kReturnCard) == 0) {
      qp.returnCard = card(attrs.maxReturnCard, kReturnCard);
    } else if (std::strcmp(name, kHopCount) == 0) {
      card(attrs.maxHopCount, kHopCount);  // no links: nothing is forwarded
    } else if (std::strcmp(name, kExactTypeMatch) == 0) {
      qp.exactTypeMatch = ReadBool(p);
    } else if (std::strcmp(name, kUseModifiable) == 0) {
      qp.useModifiable = ReadBool(p) && attrs.supportsModifiable;
    } else if (std::strcmp(name, kUseDynamic) == 0) {
      ReadBool(p);  // no offer of this trader has dynamic properties evaluated
    } else if (std::strcmp(name, kUseProxy) == 0) {
      ReadBool(p);  // no proxy offers here
    } else if (std::strcmp(name, kLinkFollowRule) == 0) {
      CosTrading::FollowOption rule;
      CORBA::TypeCode_var tc = p.value.type();
      if (!tc->equivalent(CosTrading::_tc_FollowOption) || !(p.value >>= rule))
        throw CosTrading::Lookup::PolicyTypeMismatch(p);
      if (rule > attrs.maxFollowPolicy) AddLimit(limits, kLinkFollowRule);
    } else if (std::strcmp(name, kRequestId) == 0) {
      CORBA::TypeCode_var tc = p.value.type();
      if (!tc->equivalent(CosTrading::Admin::_tc_OctetSeq))
        throw CosTrading::Lookup::PolicyTypeMismatch(p);
    } else if (std::strcmp(name, kStartingTrader) == 0) {
      const CosTrading::TraderName* trader = nullptr;
      CORBA::TypeCode_var tc = p.value.type();
      if (!tc->equivalent(CosTrading::_tc_TraderName) || !(p.value >>= trader) || !trader)
        throw CosTrading::Lookup::PolicyTypeMismatch(p);
      // This trader has no links: only an empty name (this trader itself) can be followed.
      if (trader->length() != 0) throw CosTrading::Lookup::InvalidPolicyValue(p);
    } else {
      throw CosTrading::Lookup::IllegalPolicyName(name);
    }
  }
  return qp;
}

void ToProperty(const NamedValue& nv, CosTrading::Property& out) {
  out.name = CORBA::string_dup(nv.name->c_str());
  ExportedValue(nv, out.value);
}

// The properties of an offer as exported.
void ToProperties(const PropList& props, CosTrading::PropertySeq& out) {
  out.length(static_cast<CORBA::ULong>(props.size()));
  for (CORBA::ULong i = 0; i < out.length(); ++i) ToProperty(props[i], out[i]);
}

// Copies what desired asks for of offer into out.
void FillOffer(const Offer& offer, const CosTrading::Lookup::SpecifiedProps& desired,
               const std::vector<std::string>& wanted, CosTrading::Offer& out) {
  out.reference = CORBA::Object::_duplicate(offer.reference.in());
  switch (desired._d()) {
    case CosTrading::Lookup::all:
      ToProperties(offer.decoded, out.properties);
      break;
    case CosTrading::Lookup::none:
      break;
    default: {
      CORBA::ULong n = 0;
      out.properties.length(
          static_cast<CORBA::ULong>(std::min(wanted.size(), offer.decoded.size())));
      for (const NamedValue& nv : offer.decoded) {
        if (std::find(wanted.begin(), wanted.end(), *nv.name) != wanted.end())
          ToProperty(nv, out.properties[n++]);
      }
      out.properties.length(n);
    }
  }
}

bool IsDynamic(CORBA::TypeCode_ptr tc) {
  const CORBA::TCKind kind = tc->kind();
  return (kind == CORBA::tk_struct || kind == CORBA::tk_alias) &&
         tc->equivalent(CosTradingDynamic::_tc_DynamicProp);
}

std::mt19937_64& Random() {
  thread_local std::mt19937_64 engine(std::random_device{}());
  return engine;
}

}  // namespace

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
  for (CORBA::ULong i = 0; i < 8; ++i) mStem[i] = static_cast<CORBA::Octet>(r >> (8 * i));
  for (CORBA::ULong i = 0; i < 4; ++i) mStem[8 + i] = static_cast<CORBA::Octet>(pid >> (8 * i));
}

CTraderCore::~CTraderCore() {
  mIterators->releaseAll();
}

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

CORBA::Object_ptr CTraderCore::setTypeRepos(CORBA::Object_ptr repos) {
  if (CORBA::is_nil(repos)) throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO);
  std::shared_ptr<CTypeStore> store;
  std::vector<PortableServer::POA_var> poas;
  poas.push_back(PortableServer::POA::_duplicate(mPoa.in()));
  try {
    CORBA::Object_var obj = mOrb->resolve_initial_references("RootPOA");
    poas.push_back(PortableServer::POA::_narrow(obj.in()));
  } catch (const CORBA::Exception&) {
  }
  for (auto& poa : poas) {
    if (CORBA::is_nil(poa.in())) continue;
    try {
      PortableServer::Servant_var<PortableServer::ServantBase> servant =
          poa->reference_to_servant(repos);
      if (auto* local = dynamic_cast<CServiceTypeRepository*>(servant.in())) {
        store = local->store();
        break;
      }
    } catch (const CORBA::Exception&) {
      // Not served by this POA.
    }
  }
  if (!store) throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO);
  std::lock_guard<std::mutex> guard(mAttrLock);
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
  auto* old = new CosTrading::Admin::OctetSeq(mStem);
  mStem = stem;
  return old;
}

std::shared_ptr<const TypeSnapshot> CTraderCore::snapshot() const {
  return typeStore()->snapshot();
}

const TypeInfo& CTraderCore::checkedType(const TypeSnapshot& snap, const char* type) const {
  if (!type || !IsValidServiceTypeName(type))
    throw CosTrading::IllegalServiceType(type ? type : "");
  const TypeInfo* info = snap.find(type);
  if (!info) throw CosTrading::UnknownServiceType(type);
  return *info;
}

std::shared_ptr<const CExpression> CTraderCore::compile(const TypeSnapshot& snap,
                                                        const TypeInfo* type, const char* text,
                                                        bool preference) {
  std::string key;
  key.reserve(std::strlen(text) + 48);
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
  auto expr = CExpression::Compile(text, type, preference);
  std::lock_guard<std::mutex> guard(mCacheLock);
  if (mCache.size() >= kExpressionCacheSize) mCache.clear();
  mCache.emplace(std::move(key), expr);
  return expr;
}

// ---------------------------------------------------------------------------------------------
// Lookup

void CTraderCore::query(const char* type, const char* constr, const char* pref,
                        const CosTrading::PolicySeq& policies,
                        const CosTrading::Lookup::SpecifiedProps& desired, CORBA::ULong how_many,
                        CosTrading::OfferSeq_out offers, CosTrading::OfferIterator_out offer_itr,
                        CosTrading::PolicyNameSeq_out limits_applied) {
  const auto snap = snapshot();
  const TypeInfo& info = checkedType(*snap, type);
  const TraderAttributes attrs = attributes();
  std::vector<const char*> limits;
  const QueryPolicies qp = ParsePolicies(policies, attrs, limits);

  std::shared_ptr<const CExpression> constraint, preference;
  try {
    constraint = compile(*snap, &info, constr ? constr : "", false);
  } catch (const CompileError&) {
    throw CosTrading::IllegalConstraint(constr ? constr : "");
  }
  try {
    preference = compile(*snap, &info, pref ? pref : "", true);
  } catch (const CompileError&) {
    throw CosTrading::Lookup::IllegalPreference(pref ? pref : "");
  }

  std::vector<std::string> wanted;
  if (desired._d() == CosTrading::Lookup::some) {
    const CosTrading::PropertyNameSeq& names = desired.prop_names();
    for (CORBA::ULong i = 0; i < names.length(); ++i) {
      const char* name = names[i].in();
      if (!IsValidPropertyName(name)) throw CosTrading::IllegalPropertyName(name);
      if (std::find(wanted.begin(), wanted.end(), name) != wanted.end())
        throw CosTrading::DuplicatePropertyName(name);
      wanted.emplace_back(name);
    }
  }

  std::vector<const TypeInfo*> types;
  if (qp.exactTypeMatch) {
    types.push_back(&info);
  } else {
    types = info.searchList;
  }

  // Make sure the index the constraint can use exists before searching with a shared lock.
  if (constraint->HasIndexHint()) {
    bool missing = false;
    {
      std::shared_lock<std::shared_mutex> lock(mStoreLock);
      for (const TypeInfo* t : types) {
        const COfferStore::TypeOffers* to = mStore.ofType(t->name);
        if (to && !to->index.count(constraint->IndexProp())) missing = true;
      }
    }
    if (missing) {
      std::unique_lock<std::shared_mutex> lock(mStoreLock);
      for (const TypeInfo* t : types) {
        if (COfferStore::TypeOffers* to = mStore.ofType(t->name))
          mStore.buildIndex(*to, constraint->IndexProp());
      }
    }
  }

  auto result = std::make_unique<CosTrading::OfferSeq>();
  std::vector<CosTrading::Offer> rest;
  {
    std::shared_lock<std::shared_mutex> lock(mStoreLock);
    std::vector<const Offer*> matched;
    CORBA::ULong searchLeft = qp.searchCard, matchLeft = qp.matchCard;
    bool stop = false;

    auto consider = [&](const Offer& offer, const TypeInfo& t) {
      if (searchLeft == 0) {
        AddLimit(limits, kSearchCard);
        stop = true;
        return;
      }
      if (matchLeft == 0) {
        AddLimit(limits, kMatchCard);
        stop = true;
        return;
      }
      if (!qp.useModifiable) {
        // Only offers whose every property is read-only may be considered.
        for (const auto& nv : offer.decoded) {
          const PropDef* def = t.find(*nv.name);
          if (!def || !def->readonly()) {
            AddLimit(limits, kUseModifiable);
            return;
          }
        }
      }
      --searchLeft;
      if (constraint->Matches(offer.decoded)) {
        matched.push_back(&offer);
        --matchLeft;
      }
    };

    for (const TypeInfo* t : types) {
      if (stop) break;
      const COfferStore::TypeOffers* found = mStore.ofType(t->name);
      if (!found) continue;
      const COfferStore::TypeOffers& to = *found;
      if (constraint->HasIndexHint()) {
        const auto idx = to.index.find(constraint->IndexProp());
        if (idx != to.index.end()) {
          const auto bucket = idx->second.find(constraint->IndexValue());
          if (bucket == idx->second.end()) continue;
          for (const Offer* offer : bucket->second) {
            consider(*offer, *t);
            if (stop) break;
          }
          continue;
        }
        // The type's offers were withdrawn and exported again since the index was built:
        // scan them this time.
      }
      {
        for (const auto& [seq, offer] : to.offers) {
          consider(*offer, *t);
          if (stop) break;
        }
      }
    }

    // Order by preference.
    switch (preference->kind()) {
      case CExpression::Kind::Random:
        std::shuffle(matched.begin(), matched.end(), Random());
        break;
      case CExpression::Kind::With: {
        std::vector<int> rank(matched.size());
        std::vector<size_t> order(matched.size());
        for (size_t i = 0; i < matched.size(); ++i) {
          const int v = preference->WithValue(matched[i]->decoded);
          rank[i] = v == 1 ? 0 : (v == 0 ? 1 : 2);
          order[i] = i;
        }
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return rank[a] < rank[b]; });
        std::vector<const Offer*> sorted;
        sorted.reserve(matched.size());
        for (size_t i : order) sorted.push_back(matched[i]);
        matched.swap(sorted);
        break;
      }
      case CExpression::Kind::Min:
      case CExpression::Kind::Max: {
        const bool ascending = preference->kind() == CExpression::Kind::Min;
        std::vector<std::pair<long double, const Offer*>> keyed;
        std::vector<const Offer*> tail;
        for (const Offer* o : matched) {
          long double key = 0;
          if (preference->NumericKey(o->decoded, &key))
            keyed.emplace_back(key, o);
          else
            tail.push_back(o);
        }
        std::stable_sort(keyed.begin(), keyed.end(), [ascending](const auto& a, const auto& b) {
          return ascending ? a.first < b.first : a.first > b.first;
        });
        matched.clear();
        for (const auto& k : keyed) matched.push_back(k.second);
        matched.insert(matched.end(), tail.begin(), tail.end());
        break;
      }
      default:
        break;
    }

    size_t total = matched.size();
    if (total > qp.returnCard) {
      total = qp.returnCard;
      AddLimit(limits, kReturnCard);
    }
    const size_t inSeq = std::min<size_t>(how_many, total);
    result->length(static_cast<CORBA::ULong>(inSeq));
    for (size_t i = 0; i < inSeq; ++i)
      FillOffer(*matched[i], desired, wanted, (*result)[static_cast<CORBA::ULong>(i)]);
    rest.resize(total - inSeq);
    for (size_t i = inSeq; i < total; ++i) FillOffer(*matched[i], desired, wanted, rest[i - inSeq]);
  }

  CosTrading::OfferIterator_var itr;
  if (!rest.empty()) {
    auto* servant = new COfferIterator(mIterators, std::move(rest));
    PortableServer::Servant_var<COfferIterator> hold(servant);
    CORBA::Object_var obj = mIterators->activate(servant);
    itr = CosTrading::OfferIterator::_narrow(obj.in());
  }

  auto names = std::make_unique<CosTrading::PolicyNameSeq>();
  names->length(static_cast<CORBA::ULong>(limits.size()));
  for (CORBA::ULong i = 0; i < limits.size(); ++i) (*names)[i] = limits[i];

  offers = result.release();
  offer_itr = itr._retn();
  limits_applied = names.release();
}

// ---------------------------------------------------------------------------------------------
// Register

void CTraderCore::checkProperty(const TypeInfo* info, const char* type,
                                const CosTrading::Property& prop, bool forModify,
                                bool present) const {
  const char* name = prop.name.in();
  if (!name || !IsValidPropertyName(name)) throw CosTrading::IllegalPropertyName(name ? name : "");
  const PropDef* def = info ? info->find(name) : nullptr;
  if (!def) return;  // properties the type does not declare are allowed as they are
  CORBA::TypeCode_var tc = prop.value.type();
  const bool dynamic = IsDynamic(tc.in());
  if (dynamic && def->readonly()) throw CosTrading::ReadonlyDynamicProperty(type, name);
  if (forModify && def->readonly() && present)
    throw CosTrading::Register::ReadonlyProperty(type, name);
  if (!dynamic && !tc->equivalent(def->type.in()))
    throw CosTrading::PropertyTypeMismatch(type, prop);
}

NamedValue CTraderCore::storedProperty(const CosTrading::Property& prop) {
  NamedValue nv;
  nv.name = mNames.intern(prop.name.in());
  nv.value = DecodeAny(prop.value);
  if (!nv.value.plainKind) nv.any = std::make_shared<const CORBA::Any>(prop.value);
  return nv;
}

char* CTraderCore::exportOffer(CORBA::Object_ptr reference, const char* type,
                               const CosTrading::PropertySeq& properties, const char* idProperty) {
  if (CORBA::is_nil(reference)) throw CosTrading::Register::InvalidObjectRef(reference);
  const auto snap = snapshot();
  const TypeInfo& info = checkedType(*snap, type);
  if (info.masked) throw CosTrading::UnknownServiceType(type);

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
      CosTrading::Property wrong;
      wrong.name = idProperty;
      wrong.value <<= "";
      throw CosTrading::PropertyTypeMismatch(type, wrong);
    }
  }

  auto offer = std::make_shared<Offer>();
  offer->type = mNames.intern(type);
  offer->reference = CORBA::Object::_duplicate(reference);
  offer->decoded.reserve(properties.length() + (idProperty ? 1 : 0));
  for (CORBA::ULong i = 0; i < properties.length(); ++i) {
    offer->decoded.push_back(storedProperty(properties[i]));
    if (idProperty && !stamp && *offer->decoded.back().name == idProperty)
      stamp = &offer->decoded.back();
  }
  if (idProperty && !stamp) {
    offer->decoded.emplace_back();
    stamp = &offer->decoded.back();
    stamp->name = mNames.intern(idProperty);
  }

  std::unique_lock<std::shared_mutex> lock(mStoreLock);
  offer->seq = mStore.nextSeq();
  std::string id = offer->id();
  if (stamp) {
    stamp->value = PropValue();
    stamp->value.cls = ValueClass::String;
    stamp->value.plainKind = CORBA::tk_string;
    stamp->value.s = id;
    stamp->any.reset();
  }
  mStore.insert(offer);
  return CORBA::string_dup(id.c_str());
}

void CTraderCore::withdraw(const char* id) {
  std::unique_lock<std::shared_mutex> lock(mStoreLock);
  const OfferPtr offer = mStore.find(id);
  mStore.erase(offer);
}

CosTrading::Register::OfferInfo* CTraderCore::describe(const char* id) {
  auto info = std::make_unique<CosTrading::Register::OfferInfo>();
  std::shared_lock<std::shared_mutex> lock(mStoreLock);
  const OfferPtr& offer = mStore.find(id);
  info->reference = CORBA::Object::_duplicate(offer->reference.in());
  info->type = offer->type->c_str();
  ToProperties(offer->decoded, info->properties);
  return info.release();
}

void CTraderCore::modify(const char* id, const CosTrading::PropertyNameSeq& del_list,
                         const CosTrading::PropertySeq& modify_list) {
  if (!attributes().supportsModifiable) throw CosTrading::NotImplemented();
  const auto snap = snapshot();
  std::unique_lock<std::shared_mutex> lock(mStoreLock);
  const OfferPtr old = mStore.find(id);
  const TypeInfo* info = snap->find(*old->type);
  const char* type = old->type->c_str();

  auto present = [&](const char* name) { return FindProp(old->decoded, name) != nullptr; };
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
  for (CORBA::ULong i = 0; i < modify_list.length(); ++i) {
    const char* name = modify_list[i].name.in();
    checkProperty(info, type, modify_list[i], true, name && present(name));
    if (!touched.insert(name).second) throw CosTrading::DuplicatePropertyName(name);
  }

  // Every check passed: build the new version of the offer.
  auto offer = std::make_shared<Offer>();
  offer->seq = old->seq;
  offer->type = old->type;
  offer->reference = CORBA::Object::_duplicate(old->reference.in());
  offer->decoded.reserve(old->decoded.size() + modify_list.length());
  std::vector<bool> used(modify_list.length(), false);
  for (const NamedValue& nv : old->decoded) {
    const char* name = nv.name->c_str();
    bool deleted = false;
    for (CORBA::ULong j = 0; j < del_list.length() && !deleted; ++j)
      deleted = std::strcmp(del_list[j].in(), name) == 0;
    if (deleted) continue;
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
  if (info) {
    for (const auto& def : info->allProps) {
      if (def.mandatory() && !FindProp(offer->decoded, def.name))
        throw CosTrading::Register::MandatoryProperty(type, def.name.c_str());
    }
  }

  mStore.replace(old, offer);
}

void CTraderCore::withdrawUsingConstraint(const char* type, const char* constr) {
  const auto snap = snapshot();
  const TypeInfo& info = checkedType(*snap, type);
  std::shared_ptr<const CExpression> constraint;
  try {
    constraint = compile(*snap, &info, constr ? constr : "", false);
  } catch (const CompileError&) {
    throw CosTrading::IllegalConstraint(constr ? constr : "");
  }
  std::unique_lock<std::shared_mutex> lock(mStoreLock);
  std::vector<OfferPtr> doomed;
  if (COfferStore::TypeOffers* found = mStore.ofType(info.name)) {
    COfferStore::TypeOffers& to = *found;
    if (constraint->HasIndexHint()) {
      mStore.buildIndex(to, constraint->IndexProp());
      const auto& idx = to.index[constraint->IndexProp()];
      const auto bucket = idx.find(constraint->IndexValue());
      if (bucket != idx.end()) {
        for (const Offer* o : bucket->second) {
          if (constraint->Matches(o->decoded)) doomed.push_back(to.offers.at(o->seq));
        }
      }
    } else {
      for (const auto& [seq, offer] : to.offers) {
        if (constraint->Matches(offer->decoded)) doomed.push_back(offer);
      }
    }
  }
  if (doomed.empty()) throw CosTrading::Register::NoMatchingOffers(constr ? constr : "");
  for (const auto& offer : doomed) mStore.erase(offer);
}

// ---------------------------------------------------------------------------------------------
// Admin

void CTraderCore::listOffers(CORBA::ULong how_many, CosTrading::OfferIdSeq_out ids,
                             CosTrading::OfferIdIterator_out id_itr) {
  const CORBA::ULong maxList = attributes().maxList;
  std::vector<std::string> all;
  {
    std::shared_lock<std::shared_mutex> lock(mStoreLock);
    all.reserve(mStore.size());
    for (const auto& [seq, offer] : mStore.all()) {
      if (maxList != 0 && all.size() >= maxList) break;
      all.push_back(offer->id());
    }
  }
  const size_t inSeq = std::min<size_t>(how_many, all.size());
  auto seq = std::make_unique<CosTrading::OfferIdSeq>();
  seq->length(static_cast<CORBA::ULong>(inSeq));
  for (size_t i = 0; i < inSeq; ++i) (*seq)[static_cast<CORBA::ULong>(i)] = all[i].c_str();
  CosTrading::OfferIdIterator_var itr;
  if (inSeq < all.size()) {
    std::vector<std::string> rest(all.begin() + static_cast<std::ptrdiff_t>(inSeq), all.end());
    auto* servant = new COfferIdIterator(mIterators, std::move(rest));
    PortableServer::Servant_var<COfferIdIterator> hold(servant);
    CORBA::Object_var obj = mIterators->activate(servant);
    itr = CosTrading::OfferIdIterator::_narrow(obj.in());
  }
  ids = seq.release();
  id_itr = itr._retn();
}

size_t CTraderCore::offerCount() const {
  std::shared_lock<std::shared_mutex> lock(mStoreLock);
  return mStore.size();
}

size_t CTraderCore::iteratorCount() const {
  return mIterators->count();
}

}  // namespace Trader::detail
