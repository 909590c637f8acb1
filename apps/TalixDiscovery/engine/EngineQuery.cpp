/*
 * Queries a trader and gathers its answer in steps: QueryOffers fetches the first batch and an
 * iterator, ReadRemainingOffers drains that iterator into a sequence up to a limit, and
 * CIteratorDestroyer ends it on the trader. Both calls that fetch offers first check
 * sThreadManager, so a stopping worker leaves by exception instead.
 */
#include "engine/EngineQuery.h"

#include <algorithm>
#include <cstring>

#include "engine/EngineState.h"
#include "engine/ThreadManager.h"
#include "trading/KoCORBAUtils.h"

namespace DiscoveryEngine {

void QueryOffers(CosTrading::Lookup_ptr lookup, const char* serviceType,
                 const std::string& constraint, CosTrading::OfferSeq_var& offers,
                 CosTrading::OfferIterator_var& iterator, CORBA::ULong searchCard,
                 CosTrading::PolicyNameSeq_var* limits) {
  CosTrading::PolicySeq policies;
  policies.length(searchCard != 0 ? 2 : 1);
  policies[0].name = CORBA::string_dup("link_follow_rule");
  policies[0].value <<= CosTrading::local_only;
  if (searchCard != 0) {
    policies[1].name = CORBA::string_dup("search_card");
    policies[1].value <<= searchCard;
  }
  CosTrading::Lookup::SpecifiedProps desired;
  // The mapping lets _d switch only between values of the same union member, so the memberless
  // state is selected before all, which carries no name list.
  desired._default();
  desired._d(CosTrading::Lookup::all);
  CosTrading::PolicyNameSeq_var limitsApplied;
  sThreadManager.ThrowIfStopping();
  lookup->query(serviceType, constraint.c_str(), "", policies, desired, kQueryHowMany, offers.out(),
                iterator.out(), limitsApplied.out());
  if (limits) *limits = limitsApplied._retn();
}

bool AnswerWasCut(const CosTrading::PolicyNameSeq& limits) {
  for (CORBA::ULong i = 0; i < limits.length(); ++i) {
    const char* name = limits[i].in();
    if (name && (std::strcmp(name, "search_card") == 0 || std::strcmp(name, "match_card") == 0 ||
                 std::strcmp(name, "return_card") == 0))
      return true;
  }
  return false;
}

void ReadRemainingOffers(CosTrading::OfferIterator_ptr iterator, CosTrading::OfferSeq& offers,
                         CORBA::ULong limit) {
  if (CORBA::is_nil(iterator)) return;
  bool more = true;
  while (more && offers.length() < limit) {
    CosTrading::OfferSeq_var chunk;
    sThreadManager.ThrowIfStopping();
    // Requests only what still fits: with limit 2500 and 2000 offers held, min(1000, 500) asks for
    // 500.
    more = iterator->next_n(std::min(kQueryHowMany, limit - offers.length()), chunk.out());
    const CORBA::ULong have = offers.length();
    // Clamped again, since a trader may return more than asked and offers must not grow past
    // limit.
    const CORBA::ULong got = std::min(chunk->length(), limit - have);
    // A trader that claims more but hands out nothing would keep us here.
    if (got == 0) break;
    offers.length(have + got);
    for (CORBA::ULong i = 0; i < got; ++i) offers[have + i] = chunk[i];
  }
}

CIteratorDestroyer::~CIteratorDestroyer() {
  if (CORBA::is_nil(mIterator.in())) return;
  // An exception leaving a destructor, perhaps during unwinding, would end the process.
  try {
    mIterator->destroy();
  } catch (...) {
  }
  // mIterator refers to the caller's variable, so this releases the caller's reference and leaves
  // it nil.
  mIterator = CosTrading::OfferIterator::_nil();
}

std::string EqualsConstraint(const char* property, const std::string& value) {
  return std::string(property) + " == " + KoCORBAUtils::QuoteConstraintString(value);
}

const char* StringProperty(const CosTrading::PropertySeq& properties, const char* name) {
  for (CORBA::ULong i = 0; i < properties.length(); ++i) {
    if (std::strcmp(properties[i].name.in(), name) != 0) continue;
    const char* value = nullptr;
    // The extracted string stays owned by the Any: it is valid only while properties lives
    // unchanged.
    return (properties[i].value >>= value) ? value : nullptr;
  }
  return nullptr;
}

}  // namespace DiscoveryEngine
