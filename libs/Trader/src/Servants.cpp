#include "Servants.h"

#include "Names.h"

#include <exception>

namespace Trader::detail {
namespace {

// Runs an operation, letting CORBA exceptions through and turning anything else into a
// system exception (no C++ exception may leave a servant).
template <class F>
auto Guarded(F f) -> decltype(f()) {
  try {
    return f();
  } catch (const CORBA::Exception&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw CORBA::NO_MEMORY(0, CORBA::COMPLETED_NO);
  } catch (const std::exception&) {
    throw CORBA::INTERNAL(0, CORBA::COMPLETED_NO);
  }
}

// Sets a maximum and lowers the matching default to it; returns the previous maximum.
CORBA::ULong SetMax(CORBA::ULong& max, CORBA::ULong& def, CORBA::ULong value) {
  const CORBA::ULong old = max;
  max = value;
  if (def > max) def = max;
  return old;
}

// Sets a default, kept at or below its maximum; returns the previous default.
CORBA::ULong SetDef(CORBA::ULong& def, CORBA::ULong max, CORBA::ULong value) {
  const CORBA::ULong old = def;
  def = value > max ? max : value;
  return old;
}

}  // namespace

CosTrading::Lookup_ptr CTraderComponentsImpl::lookup_if() {
  return mCore->lookupIf();
}
CosTrading::Register_ptr CTraderComponentsImpl::register_if() {
  return mCore->registerIf();
}
CosTrading::Link_ptr CTraderComponentsImpl::link_if() {
  return CosTrading::Link::_nil();
}
CosTrading::Proxy_ptr CTraderComponentsImpl::proxy_if() {
  return CosTrading::Proxy::_nil();
}
CosTrading::Admin_ptr CTraderComponentsImpl::admin_if() {
  return mCore->adminIf();
}

CORBA::Boolean CSupportAttributesImpl::supports_modifiable_properties() {
  return mCore->attributes().supportsModifiable;
}
CORBA::Boolean CSupportAttributesImpl::supports_dynamic_properties() {
  return mCore->attributes().supportsDynamic;
}
CORBA::Boolean CSupportAttributesImpl::supports_proxy_offers() {
  return mCore->attributes().supportsProxy;
}
CORBA::Object_ptr CSupportAttributesImpl::type_repos() {
  return mCore->typeRepos();
}

CORBA::ULong CImportAttributesImpl::def_search_card() {
  return mCore->attributes().defSearchCard;
}
CORBA::ULong CImportAttributesImpl::max_search_card() {
  return mCore->attributes().maxSearchCard;
}
CORBA::ULong CImportAttributesImpl::def_match_card() {
  return mCore->attributes().defMatchCard;
}
CORBA::ULong CImportAttributesImpl::max_match_card() {
  return mCore->attributes().maxMatchCard;
}
CORBA::ULong CImportAttributesImpl::def_return_card() {
  return mCore->attributes().defReturnCard;
}
CORBA::ULong CImportAttributesImpl::max_return_card() {
  return mCore->attributes().maxReturnCard;
}
CORBA::ULong CImportAttributesImpl::max_list() {
  return mCore->attributes().maxList;
}
CORBA::ULong CImportAttributesImpl::def_hop_count() {
  return mCore->attributes().defHopCount;
}
CORBA::ULong CImportAttributesImpl::max_hop_count() {
  return mCore->attributes().maxHopCount;
}
CosTrading::FollowOption CImportAttributesImpl::def_follow_policy() {
  return mCore->attributes().defFollowPolicy;
}
CosTrading::FollowOption CImportAttributesImpl::max_follow_policy() {
  return mCore->attributes().maxFollowPolicy;
}

void CLookup::query(const char* type, const char* constr, const char* pref,
                    const CosTrading::PolicySeq& policies,
                    const CosTrading::Lookup::SpecifiedProps& desired_props, CORBA::ULong how_many,
                    CosTrading::OfferSeq_out offers, CosTrading::OfferIterator_out offer_itr,
                    CosTrading::PolicyNameSeq_out limits_applied) {
  Guarded([&] {
    mCore->query(type, constr, pref, policies, desired_props, how_many, offers, offer_itr,
                 limits_applied);
  });
}

char* CRegister::_cxx_export(CORBA::Object_ptr reference, const char* type,
                             const CosTrading::PropertySeq& properties) {
  char* id = Guarded([&] { return mCore->exportOffer(reference, type, properties); });
  mCore->noteWrite(Writer::Client);
  return id;
}

void CRegister::withdraw(const char* id) {
  Guarded([&] { mCore->withdraw(id); });
  mCore->noteWrite(Writer::Client);
}

CosTrading::Register::OfferInfo* CRegister::describe(const char* id) {
  return Guarded([&] { return mCore->describe(id); });
}

void CRegister::modify(const char* id, const CosTrading::PropertyNameSeq& del_list,
                       const CosTrading::PropertySeq& modify_list) {
  Guarded([&] { mCore->modify(id, del_list, modify_list); });
  mCore->noteWrite(Writer::Client);
}

void CRegister::withdraw_using_constraint(const char* type, const char* constr) {
  Guarded([&] { mCore->withdrawUsingConstraint(type, constr); });
  mCore->noteWrite(Writer::Client);
}

CosTrading::Register_ptr CRegister::resolve(const CosTrading::TraderName& name) {
  // No links: every well-formed name names a trader this one does not know.
  if (name.length() == 0) throw CosTrading::Register::IllegalTraderName(name);
  for (CORBA::ULong i = 0; i < name.length(); ++i) {
    if (!IsValidPropertyName(name[i].in())) throw CosTrading::Register::IllegalTraderName(name);
  }
  throw CosTrading::Register::UnknownTraderName(name);
}

CosTrading::FollowOption CAdmin::max_link_follow_policy() {
  return mCore->attributes().maxLinkFollowPolicy;
}

CosTrading::Admin::OctetSeq* CAdmin::request_id_stem() {
  return mCore->requestIdStem();
}

CORBA::ULong CAdmin::set_def_search_card(CORBA::ULong value) {
  return mCore->changeAttributes(
      [&](TraderAttributes& a) { return SetDef(a.defSearchCard, a.maxSearchCard, value); });
}
CORBA::ULong CAdmin::set_max_search_card(CORBA::ULong value) {
  return mCore->changeAttributes(
      [&](TraderAttributes& a) { return SetMax(a.maxSearchCard, a.defSearchCard, value); });
}
CORBA::ULong CAdmin::set_def_match_card(CORBA::ULong value) {
  return mCore->changeAttributes(
      [&](TraderAttributes& a) { return SetDef(a.defMatchCard, a.maxMatchCard, value); });
}
CORBA::ULong CAdmin::set_max_match_card(CORBA::ULong value) {
  return mCore->changeAttributes(
      [&](TraderAttributes& a) { return SetMax(a.maxMatchCard, a.defMatchCard, value); });
}
CORBA::ULong CAdmin::set_def_return_card(CORBA::ULong value) {
  return mCore->changeAttributes(
      [&](TraderAttributes& a) { return SetDef(a.defReturnCard, a.maxReturnCard, value); });
}
CORBA::ULong CAdmin::set_max_return_card(CORBA::ULong value) {
  return mCore->changeAttributes(
      [&](TraderAttributes& a) { return SetMax(a.maxReturnCard, a.defReturnCard, value); });
}
CORBA::ULong CAdmin::set_max_list(CORBA::ULong value) {
  return mCore->changeAttributes([&](TraderAttributes& a) {
    const CORBA::ULong old = a.maxList;
    a.maxList = value;
    return old;
  });
}
CORBA::Boolean CAdmin::set_supports_modifiable_properties(CORBA::Boolean value) {
  return mCore->changeAttributes([&](TraderAttributes& a) {
    const bool old = a.supportsModifiable;
    a.supportsModifiable = value;
    return static_cast<CORBA::Boolean>(old);
  });
}
CORBA::Boolean CAdmin::set_supports_dynamic_properties(CORBA::Boolean value) {
  return mCore->changeAttributes([&](TraderAttributes& a) {
    const bool old = a.supportsDynamic;
    a.supportsDynamic = value;
    return static_cast<CORBA::Boolean>(old);
  });
}
CORBA::Boolean CAdmin::set_supports_proxy_offers(CORBA::Boolean value) {
  return mCore->changeAttributes([&](TraderAttributes& a) {
    const bool old = a.supportsProxy;
    a.supportsProxy = value;
    return static_cast<CORBA::Boolean>(old);
  });
}
CORBA::ULong CAdmin::set_def_hop_count(CORBA::ULong value) {
  return mCore->changeAttributes(
      [&](TraderAttributes& a) { return SetDef(a.defHopCount, a.maxHopCount, value); });
}
CORBA::ULong CAdmin::set_max_hop_count(CORBA::ULong value) {
  return mCore->changeAttributes(
      [&](TraderAttributes& a) { return SetMax(a.maxHopCount, a.defHopCount, value); });
}
CosTrading::FollowOption CAdmin::set_def_follow_policy(CosTrading::FollowOption policy) {
  return mCore->changeAttributes([&](TraderAttributes& a) {
    const auto old = a.defFollowPolicy;
    a.defFollowPolicy = policy > a.maxFollowPolicy ? a.maxFollowPolicy : policy;
    return old;
  });
}
CosTrading::FollowOption CAdmin::set_max_follow_policy(CosTrading::FollowOption policy) {
  return mCore->changeAttributes([&](TraderAttributes& a) {
    const auto old = a.maxFollowPolicy;
    a.maxFollowPolicy = policy;
    if (a.defFollowPolicy > policy) a.defFollowPolicy = policy;
    return old;
  });
}
CosTrading::FollowOption CAdmin::set_max_link_follow_policy(CosTrading::FollowOption policy) {
  return mCore->changeAttributes([&](TraderAttributes& a) {
    const auto old = a.maxLinkFollowPolicy;
    a.maxLinkFollowPolicy = policy;
    return old;
  });
}

CORBA::Object_ptr CAdmin::set_type_repos(CORBA::Object_ptr repository) {
  return Guarded([&] { return mCore->setTypeRepos(repository); });
}

CosTrading::Admin::OctetSeq* CAdmin::set_request_id_stem(const CosTrading::Admin::OctetSeq& stem) {
  return mCore->setRequestIdStem(stem);
}

void CAdmin::list_offers(CORBA::ULong how_many, CosTrading::OfferIdSeq_out ids,
                         CosTrading::OfferIdIterator_out id_itr) {
  if (CORBA::is_nil(CosTrading::Register_var(mCore->registerIf()).in()))
    throw CosTrading::NotImplemented();
  Guarded([&] { mCore->listOffers(how_many, ids, id_itr); });
}

void CAdmin::list_proxies(CORBA::ULong, CosTrading::OfferIdSeq_out,
                          CosTrading::OfferIdIterator_out) {
  throw CosTrading::NotImplemented();  // no proxy offers in this conformance class
}

}  // namespace Trader::detail
