/*
 * Forwards each CORBA operation to the CTraderCore held in mCore, so the servants keep no state of
 * their own beyond that pointer. Attribute getters read mCore->attributes() afresh at each call,
 * and the numeric, boolean and policy setters go through three helpers that edit the attributes
 * inside a callback given to changeAttributes. Operations on offers run inside Guarded, which
 * sorts out what may reach the client. Those that change offers for a client call noteWrite after
 * the core has returned, so a failed operation is not noted.
 */
#include "Servants.h"

#include "Names.h"

#include <exception>

namespace Trader::detail {
namespace {

// Runs an operation, letting CORBA exceptions through and turning anything else into a
// system exception (no C++ exception may leave a servant).
template <class F>
auto Guarded(F f) -> decltype(f()) {
  // Works for void operations too: the return type is taken from f, and returning a void
  // expression is allowed.
  try {
    return f();
  } catch (const CORBA::Exception&) {
    // A bare rethrow keeps the dynamic type, so user exceptions such as UnknownOfferId arrive at
    // the client as raised.
    throw;
  } catch (const std::bad_alloc&) {
    // Must stand before the std::exception handler: bad_alloc derives from it, and a memory
    // shortage would otherwise be reported as INTERNAL.
    throw CORBA::NO_MEMORY(0, CORBA::COMPLETED_NO);
  } catch (const std::exception&) {
    throw CORBA::INTERNAL(0, CORBA::COMPLETED_NO);
  }
}

// Sets the maximum max of an attribute pair (a cardinality, the hop count, the
// follow policy) and lowers its default def to it; returns the previous maximum.
template <class T>
T setMaximum(CTraderCore& core, T TraderAttributes::*max, T TraderAttributes::*def, T value) {
  // Both fields are changed in one callback, so the pair is handed back to the core with def <=
  // max already restored.
  return core.changeAttributes([&](TraderAttributes& a) {
    const T old = a.*max;
    a.*max = value;
    // With max 500 and def 100, a new maximum of 50 leaves 50 and 50 and returns 500; a new
    // maximum of 200 leaves def at 100. For follow policies the comparison uses the order of the
    // IDL enumerators.
    if (a.*def > value) a.*def = value;
    return old;
  });
}

// Sets the default def of an attribute pair, kept at or below its maximum max;
// returns the previous default.
template <class T>
T setDefault(CTraderCore& core, T TraderAttributes::*def, T TraderAttributes::*max, T value) {
  return core.changeAttributes([&](TraderAttributes& a) {
    const T old = a.*def;
    // A value above the maximum is cut down, not refused: with max 50, a request for 80 stores 50.
    // The result is the old default, so a caller learns of the cut only by reading the attribute
    // again.
    a.*def = value > a.*max ? a.*max : value;
    return old;
  });
}

// Replaces an attribute that bounds no other; returns its previous value as the IDL type R.
template <class R, class T>
R replaceAttribute(CTraderCore& core, T TraderAttributes::*field, R value) {
  return core.changeAttributes([&](TraderAttributes& a) {
    // R is deduced from the argument and T from the field, so the casts bridge a field stored in
    // another type than the IDL one.
    const R old = static_cast<R>(a.*field);
    a.*field = static_cast<T>(value);
    return old;
  });
}

}  // namespace

CosTrading::Lookup_ptr CTraderComponentsImpl::lookup_if() {
  // The reference passes to the caller, who releases it, as usual for a returned _ptr in the CORBA
  // mapping.
  return mCore->lookupIf();
}
CosTrading::Register_ptr CTraderComponentsImpl::register_if() {
  // May be nil: list_offers tests for that case before it lists anything.
  return mCore->registerIf();
}
CosTrading::Link_ptr CTraderComponentsImpl::link_if() {
  // Nil tells clients that there is no Link interface, which agrees with resolve never finding
  // another trader.
  return CosTrading::Link::_nil();
}
CosTrading::Proxy_ptr CTraderComponentsImpl::proxy_if() {
  return CosTrading::Proxy::_nil();
}
CosTrading::Admin_ptr CTraderComponentsImpl::admin_if() {
  return mCore->adminIf();
}

CORBA::Boolean CSupportAttributesImpl::supports_modifiable_properties() {
  // A value set through a CAdmin on the same core shows up in later calls here, since nothing is
  // cached in the servant.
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
  // The default and its maximum are fetched by separate calls, so a client reading both may see a
  // change made in between.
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
  // Capturing by reference, the _out parameters included, is sound because Guarded runs the lambda
  // before query returns.
  Guarded([&] {
    mCore->query(type, constr, pref, policies, desired_props, how_many, offers, offer_itr,
                 limits_applied);
  });
}

char* CRegister::_cxx_export(CORBA::Object_ptr reference, const char* type,
                             const CosTrading::PropertySeq& properties) {
  // The id is kept in a local so that the write can be noted before the string is handed to the
  // caller, who then owns it.
  char* id = Guarded([&] { return mCore->exportOffer(reference, type, properties); });
  mCore->noteWrite(tWriter::kClient);
  return id;
}

void CRegister::withdraw(const char* id) {
  Guarded([&] { mCore->withdraw(id); });
  mCore->noteWrite(tWriter::kClient);
}

CosTrading::Register::OfferInfo* CRegister::describe(const char* id) {
  return Guarded([&] { return mCore->describe(id); });
}

void CRegister::modify(const char* id, const CosTrading::PropertyNameSeq& del_list,
                       const CosTrading::PropertySeq& modify_list) {
  Guarded([&] { mCore->modify(id, del_list, modify_list); });
  mCore->noteWrite(tWriter::kClient);
}

void CRegister::withdraw_using_constraint(const char* type, const char* constr) {
  Guarded([&] { mCore->withdrawUsingConstraint(type, constr); });
  // One note per call, however many offers the constraint matched.
  mCore->noteWrite(tWriter::kClient);
}

CosTrading::Register_ptr CRegister::resolve(const CosTrading::TraderName& name) {
  // No links: every well-formed name names a trader this one does not know.
  if (name.length() == 0) throw CosTrading::Register::IllegalTraderName(name);
  // Every component is checked before the name is reported as unknown, so one malformed component
  // anywhere makes the whole name illegal.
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
  // The field to set comes first and its bound second. Both have the same type, so swapping them
  // would still compile but change the maximum.
  return setDefault(*mCore, &TraderAttributes::defSearchCard, &TraderAttributes::maxSearchCard,
                    value);
}
CORBA::ULong CAdmin::set_max_search_card(CORBA::ULong value) {
  // Here the maximum comes first, the reverse of setDefault.
  return setMaximum(*mCore, &TraderAttributes::maxSearchCard, &TraderAttributes::defSearchCard,
                    value);
}
CORBA::ULong CAdmin::set_def_match_card(CORBA::ULong value) {
  return setDefault(*mCore, &TraderAttributes::defMatchCard, &TraderAttributes::maxMatchCard,
                    value);
}
CORBA::ULong CAdmin::set_max_match_card(CORBA::ULong value) {
  return setMaximum(*mCore, &TraderAttributes::maxMatchCard, &TraderAttributes::defMatchCard,
                    value);
}
CORBA::ULong CAdmin::set_def_return_card(CORBA::ULong value) {
  return setDefault(*mCore, &TraderAttributes::defReturnCard, &TraderAttributes::maxReturnCard,
                    value);
}
CORBA::ULong CAdmin::set_max_return_card(CORBA::ULong value) {
  return setMaximum(*mCore, &TraderAttributes::maxReturnCard, &TraderAttributes::defReturnCard,
                    value);
}
CORBA::ULong CAdmin::set_max_list(CORBA::ULong value) {
  // The list limit has no default paired with it, so nothing else needs adjusting.
  return replaceAttribute(*mCore, &TraderAttributes::maxList, value);
}
CORBA::Boolean CAdmin::set_supports_modifiable_properties(CORBA::Boolean value) {
  return replaceAttribute(*mCore, &TraderAttributes::supportsModifiable, value);
}
CORBA::Boolean CAdmin::set_supports_dynamic_properties(CORBA::Boolean value) {
  return replaceAttribute(*mCore, &TraderAttributes::supportsDynamic, value);
}
CORBA::Boolean CAdmin::set_supports_proxy_offers(CORBA::Boolean value) {
  // Sets the flag that supports_proxy_offers reports; list_proxies throws whatever its value.
  return replaceAttribute(*mCore, &TraderAttributes::supportsProxy, value);
}
CORBA::ULong CAdmin::set_def_hop_count(CORBA::ULong value) {
  return setDefault(*mCore, &TraderAttributes::defHopCount, &TraderAttributes::maxHopCount, value);
}
CORBA::ULong CAdmin::set_max_hop_count(CORBA::ULong value) {
  return setMaximum(*mCore, &TraderAttributes::maxHopCount, &TraderAttributes::defHopCount, value);
}
CosTrading::FollowOption CAdmin::set_def_follow_policy(CosTrading::FollowOption policy) {
  return setDefault(*mCore, &TraderAttributes::defFollowPolicy, &TraderAttributes::maxFollowPolicy,
                    policy);
}
CosTrading::FollowOption CAdmin::set_max_follow_policy(CosTrading::FollowOption policy) {
  return setMaximum(*mCore, &TraderAttributes::maxFollowPolicy, &TraderAttributes::defFollowPolicy,
                    policy);
}
CosTrading::FollowOption CAdmin::set_max_link_follow_policy(CosTrading::FollowOption policy) {
  // Stored as given: it is neither limited by maxFollowPolicy nor does it lower another policy.
  return replaceAttribute(*mCore, &TraderAttributes::maxLinkFollowPolicy, policy);
}

CORBA::Object_ptr CAdmin::set_type_repos(CORBA::Object_ptr repository) {
  return Guarded([&] { return mCore->setTypeRepos(repository); });
}

CosTrading::Admin::OctetSeq* CAdmin::set_request_id_stem(const CosTrading::Admin::OctetSeq& stem) {
  return mCore->setRequestIdStem(stem);
}

void CAdmin::list_offers(CORBA::ULong how_many, CosTrading::OfferIdSeq_out ids,
                         CosTrading::OfferIdIterator_out id_itr) {
  // The Register_var releases the reference obtained for this test; without it each call would
  // leak one. The test comes first, so a trader without a Register interface refuses before the
  // core is asked for ids.
  if (CORBA::is_nil(CosTrading::Register_var(mCore->registerIf()).in()))
    throw CosTrading::NotImplemented();
  Guarded([&] { mCore->listOffers(how_many, ids, id_itr); });
}

void CAdmin::list_proxies(CORBA::ULong, CosTrading::OfferIdSeq_out,
                          CosTrading::OfferIdIterator_out) {
  throw CosTrading::NotImplemented();  // no proxy offers in this conformance class
}

}  // namespace Trader::detail
