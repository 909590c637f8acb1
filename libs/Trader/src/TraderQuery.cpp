// Lookup::query in named steps: parse (arguments checked, texts compiled), index (the indexes
// the constraint can use built), collect (the matching offers in search order), order (by the
// preference) and package (the result sequence, the rest for an iterator, the limits applied).
#include "TraderCore.h"

#include "Iterators.h"
#include "Names.h"

#include <algorithm>
#include <cstring>
#include <set>

namespace Trader::detail {
namespace {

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

// Records a name once, compared by text, so a limit hit by many offers is reported a single time.
// Only the pointer is stored, so name must outlive the list, as the string constants above do.
void AddLimit(std::vector<const char*>& limits, const char* name) {
  if (std::find_if(limits.begin(), limits.end(),
                   [&](const char* n) { return std::strcmp(n, name) == 0; }) == limits.end())
    limits.push_back(name);
}

// The type is checked before extraction, so a value of another integer type ends in
// PolicyTypeMismatch. An alias of unsigned long is accepted, because equivalent looks through
// aliases.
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
  // The to_boolean wrapper names the IDL type wanted, since boolean, char and octet may share one
  // C++ type.
  if (!tc->equivalent(CORBA::_tc_boolean) || !(policy.value >>= CORBA::Any::to_boolean(value)))
    throw CosTrading::Lookup::PolicyTypeMismatch(policy);
  return value;
}

// Works in two passes: the first checks the names, the second reads the values. A malformed or
// repeated name is therefore reported ahead of a wrong value type, even one that comes earlier in
// the sequence. A well-formed but unknown name is found only in the second pass.
QueryPolicies ParsePolicies(const CosTrading::PolicySeq& policies, const TraderAttributes& attrs,
                            std::vector<const char*>& limits) {
  QueryPolicies qp;
  // Starting from the trader's defaults gives a value to the policies the caller leaves out.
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
    // Caps a requested number at the trader's maximum and records the policy as a limit. With a
    // maximum of 200, a request for 500 gives 200 and adds limitName; a request for exactly 200
    // adds nothing.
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
      // The caller can turn modifiable properties off, but not on where the trader lacks support.
      // ReadBool stands first so that the value's type is checked in both cases.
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
      // The comparison relies on the enumerators running from the most restrictive rule to the
      // least. The rule itself is not kept, as there are no links to apply it to.
      if (rule > attrs.maxFollowPolicy) AddLimit(limits, kLinkFollowRule);
    } else if (std::strcmp(name, kRequestId) == 0) {
      // Only the type is checked; the value of the id plays no part in the search.
      CORBA::TypeCode_var tc = p.value.type();
      if (!tc->equivalent(CosTrading::Admin::_tc_OctetSeq))
        throw CosTrading::Lookup::PolicyTypeMismatch(p);
    } else if (std::strcmp(name, kStartingTrader) == 0) {
      // The Any keeps ownership of the extracted sequence, so this pointer must not be deleted.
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

// Copies what desired asks for of offer into out.
void FillOffer(const Offer& offer, const CosTrading::Lookup::SpecifiedProps& desired,
               const std::vector<std::string>& wanted, CosTrading::Offer& out) {
  // The result owns its reference and releases it when destroyed, so it needs a count of its own.
  out.reference = CORBA::Object::_duplicate(offer.reference.in());
  switch (desired._d()) {
    case CosTrading::Lookup::all:
      ToProperties(offer.decoded, out.properties);
      break;
    case CosTrading::Lookup::none:
      break;
    default: {
      // The sequence is first sized for the most properties that can match, then cut to the n
      // found. With 3 names wanted and 5 properties in the offer it starts at 3, and ends at 2 if
      // one name is absent. This relies on an offer naming each property once. Names the offer
      // lacks are left out without an error.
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

}  // namespace

// One query's arguments, checked, with the policies worked out and the texts compiled.
struct CTraderCore::QueryPlan {
  std::shared_ptr<const TypeSnapshot> snap;  // keeps the types below alive
  std::vector<const TypeInfo*> types;        // the types searched, in search order
  QueryPolicies policies;
  std::vector<const char*> limits;  // names of the policies that limited the result
  std::shared_ptr<const CExpression> constraint, preference;
  std::vector<std::string> wanted;  // the property names desired asks for, if some
};

void CTraderCore::query(const char* type, const char* constr, const char* pref,
                        const CosTrading::PolicySeq& policies,
                        const CosTrading::Lookup::SpecifiedProps& desired, CORBA::ULong how_many,
                        CosTrading::OfferSeq_out offers, CosTrading::OfferIterator_out offer_itr,
                        CosTrading::PolicyNameSeq_out limits_applied) {
  QueryPlan plan = parseQuery(type, constr, pref, policies, desired);
  // Has to run before the shared lock below is taken: it may need the exclusive lock on the same
  // mutex, and a thread that waits for that while holding the shared one blocks itself.
  indexQuery(plan);
  auto result = std::make_unique<CosTrading::OfferSeq>();
  std::vector<CosTrading::Offer> rest;
  {
    // The matched pointers lead into the store, so one lock spans collecting, ordering and
    // packaging. packageOffers copies what the caller gets, and nothing after this block touches
    // the store.
    std::shared_lock<std::shared_mutex> lock(mStoreLock);
    std::vector<const Offer*> matched = collectOffers(plan);
    orderOffers(*plan.preference, matched);
    packageOffers(plan, matched, desired, how_many, *result, rest);
  }

  // Stays nil when all the offers to return fit into the sequence.
  CosTrading::OfferIterator_var itr;
  if (!rest.empty()) {
    auto* servant = new COfferIterator(mIterators, std::move(rest));
    // Takes over the reference that new created and drops it at the end of the block, also when
    // activate throws.
    PortableServer::Servant_var<COfferIterator> hold(servant);
    CORBA::Object_var obj = mIterators->activate(servant);
    itr = CosTrading::OfferIterator::_narrow(obj.in());
  }

  auto names = std::make_unique<CosTrading::PolicyNameSeq>();
  names->length(static_cast<CORBA::ULong>(plan.limits.size()));
  for (CORBA::ULong i = 0; i < plan.limits.size(); ++i) (*names)[i] = plan.limits[i];

  // The out parameters are set last, once nothing more can fail; until then the local owners free
  // everything if an exception leaves the method.
  offers = result.release();
  offer_itr = itr._retn();
  limits_applied = names.release();
}

CTraderCore::QueryPlan CTraderCore::parseQuery(const char* type, const char* constr,
                                               const char* pref,
                                               const CosTrading::PolicySeq& policies,
                                               const CosTrading::Lookup::SpecifiedProps& desired) {
  QueryPlan plan;
  // One snapshot serves the whole query, so a type added, removed or masked meanwhile changes
  // neither the types searched nor the definitions used.
  plan.snap = snapshot();
  const TypeInfo& info = plan.snap->existing(type);
  plan.policies = ParsePolicies(policies, attributes(), plan.limits);

  try {
    // A null text is compiled as an empty one. The last argument is false for a constraint and
    // true for a preference, and each failure becomes the user exception that belongs to its text.
    plan.constraint = compile(*plan.snap, &info, constr ? constr : "", false);
  } catch (const CompileError&) {
    throw CosTrading::IllegalConstraint(constr ? constr : "");
  }
  try {
    plan.preference = compile(*plan.snap, &info, pref ? pref : "", true);
  } catch (const CompileError&) {
    throw CosTrading::Lookup::IllegalPreference(pref ? pref : "");
  }

  // With all or none the list stays empty, and FillOffer decides by the discriminator alone.
  if (desired._d() == CosTrading::Lookup::some) {
    const CosTrading::PropertyNameSeq& names = desired.prop_names();
    for (CORBA::ULong i = 0; i < names.length(); ++i) {
      const char* name = names[i].in();
      if (!IsValidPropertyName(name)) throw CosTrading::IllegalPropertyName(name);
      if (std::find(plan.wanted.begin(), plan.wanted.end(), name) != plan.wanted.end())
        throw CosTrading::DuplicatePropertyName(name);
      plan.wanted.emplace_back(name);
    }
  }

  // An exact match searches the named type only; otherwise its transitive subtypes follow it. Both
  // forms point into plan.snap.
  if (plan.policies.exactTypeMatch)
    plan.types.push_back(&info);
  else
    plan.types = info.searchList;
  return plan;
}

void CTraderCore::indexQuery(const QueryPlan& plan) {
  // Built here, under the exclusive lock, so that the search needs only the shared one.
  if (!plan.constraint->HasIndexHint()) return;
  const std::string& prop = plan.constraint->IndexProp();
  bool missing = false;
  {
    // A first look under the shared lock lets queries whose indexes already exist run side by
    // side. Types without a store entry need no index and do not count as missing.
    std::shared_lock<std::shared_mutex> lock(mStoreLock);
    for (const TypeInfo* t : plan.types) {
      const COfferStore::TypeOffers* to = mStore.ofType(t->name);
      if (to && !to->index.count(prop)) missing = true;
    }
  }
  // A std::shared_mutex cannot be upgraded, so the shared lock was released first. The store may
  // have changed in between, which is why the types are looked up again instead of keeping
  // pointers from the first pass.
  if (missing) {
    std::unique_lock<std::shared_mutex> lock(mStoreLock);
    for (const TypeInfo* t : plan.types) {
      if (COfferStore::TypeOffers* to = mStore.ofType(t->name)) mStore.buildIndex(*to, prop);
    }
  }
}

// Gathers matches type by type until the offers or a cardinality run out. The caller holds
// mStoreLock, and the returned pointers are valid only as long as it does.
std::vector<const Offer*> CTraderCore::collectOffers(QueryPlan& plan) const {
  const QueryPolicies& qp = plan.policies;
  const CExpression& constraint = *plan.constraint;
  std::vector<const char*>& limits = plan.limits;
  std::vector<const Offer*> matched;
  CORBA::ULong searchLeft = qp.searchCard, matchLeft = qp.matchCard;
  bool stop = false;

  // Handles one candidate; stop tells both loops below to end, while a plain return only skips the
  // offer.
  auto consider = [&](const Offer& offer, const TypeInfo& t) {
    // The counters are tested before the offer is looked at, so a limit is reported only if a
    // further candidate exists. With a match_card of 2 and two matching offers in all, nothing is
    // recorded; a third candidate records match_card and ends the search.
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
    // Counted only here, so offers skipped for their modifiable properties do not use up
    // search_card.
    --searchLeft;
    if (constraint.Matches(offer.decoded)) {
      matched.push_back(&offer);
      --matchLeft;
    }
  };

  for (const TypeInfo* t : plan.types) {
    if (stop) break;
    const COfferStore::TypeOffers* to = mStore.ofType(t->name);
    if (!to) continue;
    // With an index only the offers in the matching bucket are candidates, and only they count
    // against search_card: 5 offers in the bucket out of 1000 use up 5. consider still evaluates
    // the full constraint on each.
    if (constraint.HasIndexHint()) {
      const auto idx = to->index.find(constraint.IndexProp());
      if (idx != to->index.end()) {
        const auto bucket = idx->second.find(StoredText(constraint.IndexValue()));
        // The index exists but holds no offer with this value, so the whole type can be skipped.
        if (bucket == idx->second.end()) continue;
        for (const Offer* offer : bucket->second) {
          consider(*offer, *t);
          if (stop) break;
        }
        // Skips the full scan below, which would otherwise consider the bucket's offers a second
        // time.
        continue;
      }
      // The type's offers were withdrawn and exported again since the index was built:
      // scan them this time.
    }
    for (const auto& offer : to->offers) {
      consider(*offer, *t);
      if (stop) break;
    }
  }
  return matched;
}

// Reorders only the pointers, after the cardinalities of the search have been applied, so a
// preference ranks the offers found and cannot bring in others.
void CTraderCore::orderOffers(const CExpression& preference, std::vector<const Offer*>& matched) {
  switch (preference.kind()) {
    case CExpression::tKind::kRandom:
      std::shuffle(matched.begin(), matched.end(), Random());
      break;
    case CExpression::tKind::kWith: {
      std::vector<int> rank(matched.size());
      std::vector<size_t> order(matched.size());
      for (size_t i = 0; i < matched.size(); ++i) {
        const int v = preference.WithValue(matched[i]->decoded);
        // Offers with value 1 come first, then those with 0, then those with another result.
        // Values 0, 1, -1, 1 get ranks 1, 0, 2, 0, and the stable sort gives the order 1, 3, 0, 2,
        // keeping search order within a rank.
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
    case CExpression::tKind::kMin:
    case CExpression::tKind::kMax: {
      const bool ascending = preference.kind() == CExpression::tKind::kMin;
      std::vector<std::pair<long double, const Offer*>> keyed;
      std::vector<const Offer*> tail;
      // Offers for which no key can be computed go to the end in search order, for min and max
      // alike.
      for (const Offer* o : matched) {
        long double key = 0;
        if (preference.NumericKey(o->decoded, &key))
          keyed.emplace_back(key, o);
        else
          tail.push_back(o);
      }
      // Each direction has its own strict comparison, so equal keys keep their search order.
      // Sorting upwards and reversing would turn ties around, and a negated less-than would break
      // the ordering std::stable_sort requires.
      std::stable_sort(keyed.begin(), keyed.end(), [ascending](const auto& a, const auto& b) {
        return ascending ? a.first < b.first : a.first > b.first;
      });
      matched.clear();
      for (const auto& k : keyed) matched.push_back(k.second);
      matched.insert(matched.end(), tail.begin(), tail.end());
      break;
    }
    // Other kinds keep the order in which collectOffers found the offers.
    default:
      break;
  }
}

// Cuts the ordered matches to return_card, then splits them between result and rest. With 10
// matches, a return_card of 8 and a how_many of 5, result gets the first 5, rest gets the next 3,
// and return_card is recorded as a limit. A how_many of 0 sends everything to rest.
void CTraderCore::packageOffers(QueryPlan& plan, const std::vector<const Offer*>& matched,
                                const CosTrading::Lookup::SpecifiedProps& desired,
                                CORBA::ULong how_many, CosTrading::OfferSeq& result,
                                std::vector<CosTrading::Offer>& rest) {
  size_t total = matched.size();
  if (total > plan.policies.returnCard) {
    total = plan.policies.returnCard;
    AddLimit(plan.limits, kReturnCard);
  }
  const size_t inSeq = std::min<size_t>(how_many, total);
  result.length(static_cast<CORBA::ULong>(inSeq));
  for (size_t i = 0; i < inSeq; ++i)
    FillOffer(*matched[i], desired, plan.wanted, result[static_cast<CORBA::ULong>(i)]);
  rest.resize(total - inSeq);
  for (size_t i = inSeq; i < total; ++i)
    FillOffer(*matched[i], desired, plan.wanted, rest[i - inSeq]);
}

}  // namespace Trader::detail
