// The servants of a trader's interfaces. Each is a thin layer over the shared CTraderCore:
// the IDL operations forward to it, and no C++ exception other than the IDL's leaves them.
#pragma once

#include "TraderCore.h"

#include <CosTrading.hh>

#include <memory>

namespace Trader::detail {

// Holds the core for the attribute mix-ins below (a virtual base, set by the final servant).
class CCoreHolder {
 protected:
  // Takes the pointer by value and moves it on, so a final servant passes its share along without
  // another reference count change.
  explicit CCoreHolder(std::shared_ptr<CTraderCore> core) : mCore(std::move(core)) {}
  virtual ~CCoreHolder() = default;
  // One pointer per servant object, common to all its mix-ins because the base is virtual. The
  // operations dereference it without a check, so a servant must be built with a non-null core.
  std::shared_ptr<CTraderCore> mCore;
};

// Implements the operations of the TraderComponents skeleton once for every servant that inherits
// them. Both bases must stay virtual: the final class then has a single skeleton subobject, whose
// pure virtual functions these overrides fill, and a single core pointer.
class CTraderComponentsImpl : public virtual POA_CosTrading::TraderComponents,
                              protected virtual CCoreHolder {
 public:
  // CCoreHolder has no default constructor, so an initializer has to be written here. It is
  // skipped when this class is a base of a servant, since the most derived class constructs
  // virtual bases; the null would take effect only in an object of this class itself.
  CTraderComponentsImpl() : CCoreHolder(nullptr) {}
  CosTrading::Lookup_ptr lookup_if() override;
  CosTrading::Register_ptr register_if() override;
  CosTrading::Link_ptr link_if() override;
  CosTrading::Proxy_ptr proxy_if() override;
  CosTrading::Admin_ptr admin_if() override;
};

class CSupportAttributesImpl : public virtual POA_CosTrading::SupportAttributes,
                               protected virtual CCoreHolder {
 public:
  // The null is ignored here too once a final servant names CCoreHolder.
  CSupportAttributesImpl() : CCoreHolder(nullptr) {}
  CORBA::Boolean supports_modifiable_properties() override;
  CORBA::Boolean supports_dynamic_properties() override;
  CORBA::Boolean supports_proxy_offers() override;
  CORBA::Object_ptr type_repos() override;
};

// Inherited by the lookup and admin servants but not by CRegister, whose IDL interface does not
// include the import attributes.
class CImportAttributesImpl : public virtual POA_CosTrading::ImportAttributes,
                              protected virtual CCoreHolder {
 public:
  CImportAttributesImpl() : CCoreHolder(nullptr) {}
  CORBA::ULong def_search_card() override;
  CORBA::ULong max_search_card() override;
  CORBA::ULong def_match_card() override;
  CORBA::ULong max_match_card() override;
  CORBA::ULong def_return_card() override;
  CORBA::ULong max_return_card() override;
  CORBA::ULong max_list() override;
  CORBA::ULong def_hop_count() override;
  CORBA::ULong max_hop_count() override;
  CosTrading::FollowOption def_follow_policy() override;
  CosTrading::FollowOption max_follow_policy() override;
};

// The three mix-ins supply the inherited attributes, which leaves query as the only operation to
// implement here.
class CLookup : public virtual POA_CosTrading::Lookup,
                public CTraderComponentsImpl,
                public CSupportAttributesImpl,
                public CImportAttributesImpl {
 public:
  // Must name CCoreHolder itself. The virtual base is built first, from this initializer, and the
  // mix-in constructors then leave it alone.
  explicit CLookup(std::shared_ptr<CTraderCore> core) : CCoreHolder(std::move(core)) {}
  void query(const char* type, const char* constr, const char* pref,
             const CosTrading::PolicySeq& policies,
             const CosTrading::Lookup::SpecifiedProps& desired_props, CORBA::ULong how_many,
             CosTrading::OfferSeq_out offers, CosTrading::OfferIterator_out offer_itr,
             CosTrading::PolicyNameSeq_out limits_applied) override;
};

class CRegister : public virtual POA_CosTrading::Register,
                  public CTraderComponentsImpl,
                  public CSupportAttributesImpl {
 public:
  explicit CRegister(std::shared_ptr<CTraderCore> core) : CCoreHolder(std::move(core)) {}
  // The IDL operation is called export, a C++ keyword, so the language mapping adds the _cxx_
  // prefix.
  char* _cxx_export(CORBA::Object_ptr reference, const char* type,
                    const CosTrading::PropertySeq& properties) override;
  void withdraw(const char* id) override;
  CosTrading::Register::OfferInfo* describe(const char* id) override;
  void modify(const char* id, const CosTrading::PropertyNameSeq& del_list,
              const CosTrading::PropertySeq& modify_list) override;
  void withdraw_using_constraint(const char* type, const char* constr) override;
  // Ends in an exception for every name: IllegalTraderName or UnknownTraderName.
  CosTrading::Register_ptr resolve(const CosTrading::TraderName& name) override;
};

// Adds the setters to the attributes that the mix-ins read. The setters for numbers, flags and
// policies return the value that was in force before the call.
class CAdmin : public virtual POA_CosTrading::Admin,
               public CTraderComponentsImpl,
               public CSupportAttributesImpl,
               public CImportAttributesImpl {
 public:
  explicit CAdmin(std::shared_ptr<CTraderCore> core) : CCoreHolder(std::move(core)) {}
  CosTrading::FollowOption max_link_follow_policy() override;
  CosTrading::Admin::OctetSeq* request_id_stem() override;
  CORBA::ULong set_def_search_card(CORBA::ULong value) override;
  // To raise both values of a pair, set the maximum first. From 50 and 50, asking for a default of
  // 100 and then a maximum of 200 leaves the default at 50; the other order gives 100 and 200.
  CORBA::ULong set_max_search_card(CORBA::ULong value) override;
  CORBA::ULong set_def_match_card(CORBA::ULong value) override;
  CORBA::ULong set_max_match_card(CORBA::ULong value) override;
  CORBA::ULong set_def_return_card(CORBA::ULong value) override;
  CORBA::ULong set_max_return_card(CORBA::ULong value) override;
  CORBA::ULong set_max_list(CORBA::ULong value) override;
  CORBA::Boolean set_supports_modifiable_properties(CORBA::Boolean value) override;
  CORBA::Boolean set_supports_dynamic_properties(CORBA::Boolean value) override;
  CORBA::Boolean set_supports_proxy_offers(CORBA::Boolean value) override;
  CORBA::ULong set_def_hop_count(CORBA::ULong value) override;
  CORBA::ULong set_max_hop_count(CORBA::ULong value) override;
  CosTrading::FollowOption set_def_follow_policy(CosTrading::FollowOption policy) override;
  CosTrading::FollowOption set_max_follow_policy(CosTrading::FollowOption policy) override;
  CosTrading::FollowOption set_max_link_follow_policy(CosTrading::FollowOption policy) override;
  CORBA::Object_ptr set_type_repos(CORBA::Object_ptr repository) override;
  CosTrading::Admin::OctetSeq* set_request_id_stem(
      const CosTrading::Admin::OctetSeq& stem) override;
  void list_offers(CORBA::ULong how_many, CosTrading::OfferIdSeq_out ids,
                   CosTrading::OfferIdIterator_out id_itr) override;
  void list_proxies(CORBA::ULong how_many, CosTrading::OfferIdSeq_out ids,
                    CosTrading::OfferIdIterator_out id_itr) override;
};

}  // namespace Trader::detail
