/*
 * Reads a trader through its Lookup interface and its type repository, and turns the replies into
 * plain structs and strings. ListTypes, and ListOffers when no type is given, start from typeNames
 * and then make further calls for each name, so a type can vanish in between and is then skipped.
 * Offers pass from queryType through makeRecord to AnyToText, which falls back on TypeKindName for
 * values it cannot write out.
 */
#include "COfferBrowser.h"

#include <algorithm>

#include <CosTradingRepos.hh>

namespace TalixOffers {
namespace {

const char* const kEveryOffer = "TRUE";

// UTF-8 of one wide string of the ORB (UTF-32 code points on this platform).
std::string wideToUtf8(const CORBA::WChar* text) {
  // U+20AC falls in the three-byte range: 0xE0 | 0x02, 0x80 | 0x02 and 0x80 | 0x2C give E2 82 AC.
  // A null pointer yields an empty string.
  std::string out;
  for (; text && *text; ++text) {
    const unsigned long c = static_cast<unsigned long>(*text);
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x110000) {
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += "\xEF\xBF\xBD";  // replacement character
    }
  }
  return out;
}

const char* modeName(CosTradingRepos::ServiceTypeRepository::PropertyMode mode) {
  switch (mode) {
    case CosTradingRepos::ServiceTypeRepository::PROP_NORMAL:
      return "normal";
    case CosTradingRepos::ServiceTypeRepository::PROP_READONLY:
      return "readonly";
    case CosTradingRepos::ServiceTypeRepository::PROP_MANDATORY:
      return "mandatory";
    case CosTradingRepos::ServiceTypeRepository::PROP_MANDATORY_READONLY:
      return "mandatory-readonly";
    default:
      return "unknown";
  }
}

}  // namespace

std::string TypeKindName(CORBA::TypeCode_ptr type) {
  if (CORBA::is_nil(type)) return "null";
  // Named types show as what they name (an alias of an alias at most this deep).
  constexpr int kMaxAliasDepth = 16;
  // content_type returns a reference the caller owns, and the _var releases the previous one on
  // each assignment. A chain still unresolved after 16 steps is reported as "alias".
  CORBA::TypeCode_var resolved = CORBA::TypeCode::_duplicate(type);
  for (int depth = 0; depth < kMaxAliasDepth && resolved->kind() == CORBA::tk_alias; ++depth)
    resolved = resolved->content_type();
  switch (resolved->kind()) {
    case CORBA::tk_null:
      return "null";
    case CORBA::tk_void:
      return "void";
    case CORBA::tk_short:
      return "short";
    case CORBA::tk_long:
      return "long";
    case CORBA::tk_ushort:
      return "unsigned short";
    case CORBA::tk_ulong:
      return "unsigned long";
    case CORBA::tk_float:
      return "float";
    case CORBA::tk_double:
      return "double";
    case CORBA::tk_boolean:
      return "boolean";
    case CORBA::tk_char:
      return "char";
    case CORBA::tk_octet:
      return "octet";
    case CORBA::tk_any:
      return "any";
    case CORBA::tk_TypeCode:
      return "TypeCode";
    case CORBA::tk_objref:
      return "Object";
    case CORBA::tk_struct:
      return "struct";
    case CORBA::tk_union:
      return "union";
    case CORBA::tk_enum:
      return "enum";
    case CORBA::tk_string:
      return "string";
    case CORBA::tk_sequence:
      return "sequence";
    case CORBA::tk_array:
      return "array";
    case CORBA::tk_alias:
      return "alias";
    case CORBA::tk_longlong:
      return "long long";
    case CORBA::tk_ulonglong:
      return "unsigned long long";
    case CORBA::tk_wchar:
      return "wchar";
    case CORBA::tk_wstring:
      return "wstring";
    default:
      return "other";
  }
}

// Each extraction succeeds only when the Any holds a matching type, so the chain simply tries them
// in turn. Types without a branch, such as char and octet, end up as "<char>" and "<octet>".
std::string AnyToText(const CORBA::Any& value) {
  const char* narrow = nullptr;
  const CORBA::WChar* wide = nullptr;
  CORBA::Long l = 0;
  CORBA::ULong ul = 0;
  CORBA::Short s = 0;
  CORBA::UShort us = 0;
  CORBA::LongLong ll = 0;
  CORBA::ULongLong ull = 0;
  CORBA::Double d = 0;
  CORBA::Float f = 0;
  CORBA::Boolean b = false;
  // The Any keeps ownership of an extracted string, so it is copied into the result and must not
  // be freed here.
  if (value >>= narrow) return narrow ? narrow : "";
  if (value >>= wide) return wideToUtf8(wide);
  if (value >>= l) return std::to_string(l);
  if (value >>= ul) return std::to_string(ul);
  if (value >>= s) return std::to_string(s);
  if (value >>= us) return std::to_string(us);
  if (value >>= ll) return std::to_string(ll);
  if (value >>= ull) return std::to_string(ull);
  // std::to_string writes six decimals, so 0.5 becomes "0.500000".
  if (value >>= d) return std::to_string(d);
  if (value >>= f) return std::to_string(f);
  // Boolean needs the to_boolean wrapper because the C++ mapping does not guarantee that Boolean,
  // Char and Octet are distinct types for overloading.
  if (value >>= CORBA::Any::to_boolean(b)) return b ? "TRUE" : "FALSE";
  CORBA::TypeCode_var type = value.type();
  return "<" + TypeKindName(type) + ">";
}

COfferBrowser::COfferBrowser(CORBA::ORB_ptr orb, CosTrading::Lookup_ptr lookup)
    : mORB(orb), mLookup(CosTrading::Lookup::_duplicate(lookup)) {}

std::vector<std::string> COfferBrowser::typeNames() {
  CORBA::Object_var object = mLookup->type_repos();
  CosTradingRepos::ServiceTypeRepository_var repos =
      CosTradingRepos::ServiceTypeRepository::_narrow(object);
  // A nil result means the trader offers no usable repository. Raising a system exception lets
  // callers treat this like a repository that cannot be reached.
  if (CORBA::is_nil(repos)) throw CORBA::OBJECT_NOT_EXIST(0, CORBA::COMPLETED_NO);
  CosTradingRepos::ServiceTypeRepository::SpecifiedServiceTypes which;
  which._d(CosTradingRepos::ServiceTypeRepository::all);
  CosTradingRepos::ServiceTypeRepository::ServiceTypeNameSeq_var names = repos->list_types(which);
  std::vector<std::string> out;
  for (CORBA::ULong i = 0; i < names->length(); ++i) out.emplace_back(names[i].in());
  // Sorting here gives ListTypes its name order and makes ListOffers visit the types in the same
  // order.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<tServiceTypeInfo> COfferBrowser::ListTypes() {
  CORBA::Object_var object = mLookup->type_repos();
  CosTradingRepos::ServiceTypeRepository_var repos =
      CosTradingRepos::ServiceTypeRepository::_narrow(object);
  if (CORBA::is_nil(repos)) throw CORBA::OBJECT_NOT_EXIST(0, CORBA::COMPLETED_NO);
  std::vector<tServiceTypeInfo> types;
  // Each name costs one more call to the repository, on top of the call that listed them.
  for (const std::string& name : typeNames()) {
    CosTradingRepos::ServiceTypeRepository::TypeStruct_var info;
    try {
      info = repos->describe_type(name.c_str());
    } catch (const CosTrading::UnknownServiceType&) {
      continue;  // removed since it was listed
    }
    tServiceTypeInfo type;
    type.name = name;
    type.interfaceId = info->if_name.in();
    for (CORBA::ULong i = 0; i < info->props.length(); ++i) {
      const auto& prop = info->props[i];
      type.properties.push_back(
          {prop.name.in(), TypeKindName(prop.value_type.in()), modeName(prop.mode)});
    }
    types.push_back(std::move(type));
  }
  return types;
}

std::vector<tOfferRecord> COfferBrowser::ListOffers(const std::string& serviceType,
                                                    const std::string& constraint) {
  const std::string effective = constraint.empty() ? kEveryOffer : constraint;
  std::vector<tOfferRecord> offers;
  // For a type the caller named, UnknownServiceType is passed on. In the loop below the same
  // exception only means that a listed type has gone, so the other types are still read.
  if (!serviceType.empty()) {
    queryType(serviceType, effective, offers);
    return offers;
  }
  for (const std::string& type : typeNames()) {
    try {
      queryType(type, effective, offers);
    } catch (const CosTrading::UnknownServiceType&) {
      // removed since it was listed
    }
  }
  return offers;
}

// Appends to out without clearing it, which lets ListOffers collect several types in one vector.
// The query returns the first batch and the iterator the rest: 300 offers arrive as 128, 128 and
// 44 if the trader fills each batch.
void COfferBrowser::queryType(const std::string& type, const std::string& constraint,
                              std::vector<tOfferRecord>& out) {
  CosTrading::PolicySeq policies;
  // Without exact_type_match a trader may also return offers of subtypes, and a walk over all
  // types would then list those offers more than once.
  policies.length(1);
  policies[0].name = CORBA::string_dup("exact_type_match");
  policies[0].value <<= CORBA::Any::from_boolean(true);
  CosTrading::Lookup::SpecifiedProps desired;
  desired._d(CosTrading::Lookup::all);

  CosTrading::OfferSeq_var offers;
  CosTrading::OfferIterator_var iterator;
  CosTrading::PolicyNameSeq_var limits;
  mLookup->query(type.c_str(), constraint.c_str(), "", policies, desired, kOffersPerCall,
                 offers.out(), iterator.out(), limits.out());
  // Counts across the first batch and the iterator batches, so the limit holds for the type as a
  // whole.
  CORBA::ULong taken = 0;
  for (CORBA::ULong i = 0; i < offers->length() && taken < kMaxOffersPerType; ++i, ++taken)
    out.push_back(makeRecord(type, offers[i]));
  // No iterator means the first reply already held everything the trader will return.
  if (CORBA::is_nil(iterator)) return;

  try {
    bool more = true;
    while (more && taken < kMaxOffersPerType) {
      CosTrading::OfferSeq_var next;
      more = iterator->next_n(kOffersPerCall, next.out());
      // An empty batch ends the loop even if the trader claims there is more, since it would add
      // nothing to taken and the loop might not end.
      if (next->length() == 0) break;
      for (CORBA::ULong i = 0; i < next->length() && taken < kMaxOffersPerType; ++i, ++taken)
        out.push_back(makeRecord(type, next[i]));
    }
    // The iterator is an object inside the trader, so it is destroyed here also when the limit
    // stopped the reading early.
    iterator->destroy();
  } catch (...) {
    // A failing destroy is swallowed so that the caller sees the exception that interrupted the
    // reading.
    try {
      iterator->destroy();
    } catch (...) {
      // the iterator is gone with its trader; nothing to free
    }
    throw;
  }
}

tOfferRecord COfferBrowser::makeRecord(const std::string& type, const CosTrading::Offer& offer) {
  tOfferRecord record;
  record.type = type;
  if (!CORBA::is_nil(offer.reference)) {
    // object_to_string allocates its result, which the String_var frees. An offer with a nil
    // reference keeps an empty reference text.
    CORBA::String_var text = mORB->object_to_string(offer.reference);
    record.reference = text.in();
  }
  for (CORBA::ULong i = 0; i < offer.properties.length(); ++i)
    record.properties.emplace_back(offer.properties[i].name.in(),
                                   AnyToText(offer.properties[i].value));
  return record;
}

}  // namespace TalixOffers
