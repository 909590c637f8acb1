// Read-only access of talix-offers to one trader: its service types and its
// offers, turned into plain records. The browser never writes the trader.
#pragma once

#include <string>
#include <vector>

#include <CosTrading.hh>

#include "OfferRecord.h"

namespace TalixOffers {

class COfferBrowser {
 public:
  // Most offers read per service type: one trader of this system returns at
  // most 128 per query, so this bound only guards against a foreign trader.
  static constexpr CORBA::ULong kMaxOffersPerType = 4096;
  // Offers asked for per call (the query itself, then each iterator step).
  static constexpr CORBA::ULong kOffersPerCall = 128;

  // orb: borrowed, must outlive the browser. lookup: duplicated and kept.
  COfferBrowser(CORBA::ORB_ptr orb, CosTrading::Lookup_ptr lookup);

  // The service types of the trader's type repository, in name order.
  // Throws CORBA::SystemException when the trader or its repository cannot be
  // reached; CORBA::UserException from the repository.
  std::vector<tServiceTypeInfo> ListTypes();

  // The offers of serviceType (exact type match) that satisfy constraint; with
  // an empty serviceType, those of every type (a type that vanishes meanwhile is
  // skipped). An empty constraint selects every offer.
  // Throws CORBA::SystemException when the trader cannot be reached,
  // CosTrading::IllegalConstraint for a constraint the trader rejects,
  // CosTrading::UnknownServiceType for an unknown serviceType, and other
  // CORBA::UserException from the trader.
  std::vector<tOfferRecord> ListOffers(const std::string& serviceType,
                                       const std::string& constraint);

 private:
  std::vector<std::string> typeNames();
  void queryType(const std::string& type, const std::string& constraint,
                 std::vector<tOfferRecord>& out);
  tOfferRecord makeRecord(const std::string& type, const CosTrading::Offer& offer);

  CORBA::ORB_ptr mORB;  // borrowed
  CosTrading::Lookup_var mLookup;
};

// A property value as text: strings as they are (wide strings in UTF-8),
// numbers in decimal, booleans as TRUE or FALSE, anything else as
// "<kind>" (for example "<sequence>").
std::string AnyToText(const CORBA::Any& value);

// The name of a type code's kind as IDL writes it ("string", "long", ...),
// aliases resolved to what they name.
std::string TypeKindName(CORBA::TypeCode_ptr type);

}  // namespace TalixOffers
