// The fixed query parameters of every trader query the engine makes, and the
// constraints it builds from identifiers.
#pragma once

#include <CosTrading.hh>

#include <string>

namespace DiscoveryEngine {

// Offers asked for in the returned sequence; further offers that the trader
// hands out through an iterator are not read.
constexpr CORBA::ULong kQueryHowMany = 1000;

// Runs query on lookup with the constraint and the fixed parameters (link rule
// local_only, all properties, empty preference, kQueryHowMany), and the policy
// search_card when searchCard is not 0. iterator receives the offer iterator,
// if any; the caller destroys it (see CIteratorDestroyer). limits, when given,
// receives the names of the policies that cut the answer. Throws what the
// query throws.
void QueryOffers(CosTrading::Lookup_ptr lookup, const char* serviceType,
                 const std::string& constraint, CosTrading::OfferSeq_var& offers,
                 CosTrading::OfferIterator_var& iterator, CORBA::ULong searchCard = 0,
                 CosTrading::PolicyNameSeq_var* limits = nullptr);

// True when limits names a cardinality (search, match or return card): the
// trader may hold more matching offers than it answered with.
bool AnswerWasCut(const CosTrading::PolicyNameSeq& limits);

// Appends to offers what iterator still holds, in chunks, until the iterator
// is exhausted or offers holds limit offers. Throws what next_n throws.
void ReadRemainingOffers(CosTrading::OfferIterator_ptr iterator, CosTrading::OfferSeq& offers,
                         CORBA::ULong limit);

// Destroys and releases an offer iterator when it goes out of scope; failures
// of destroy are ignored.
class CIteratorDestroyer {
 public:
  explicit CIteratorDestroyer(CosTrading::OfferIterator_var& iterator) : mIterator(iterator) {}
  ~CIteratorDestroyer();
  CIteratorDestroyer(const CIteratorDestroyer&) = delete;
  CIteratorDestroyer& operator=(const CIteratorDestroyer&) = delete;

 private:
  CosTrading::OfferIterator_var& mIterator;
};

// "<property> == <quoted value>": the value is written as a string literal of
// the constraint language, quotes and backslashes escaped.
std::string EqualsConstraint(const char* property, const std::string& value);

// The string value of property name of offer, or nullptr when the offer has
// none or its value is not a string. The first property of that name counts.
const char* StringProperty(const CosTrading::PropertySeq& properties, const char* name);

}  // namespace DiscoveryEngine
