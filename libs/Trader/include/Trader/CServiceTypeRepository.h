// The service type repository of a trader: a servant of CosTradingRepos::ServiceTypeRepository.
#pragma once

#include <CosTradingRepos.hh>

#include <memory>

namespace Trader {

namespace detail {
class CTypeStore;
}

// A service type repository that can live on its own (held by value or on the heap) and be
// handed to a trader with CTrader::SupportAttributes::type_repos(). The types themselves live in
// a shared store, so a trader that uses this repository keeps working on the store's contents
// even if the servant object is destroyed first.
//
// Activation: like any servant; _this() activates it in its default POA (the root POA). The
// caller owns the servant and must deactivate it before destroying it while its ORB runs.
// Thread safety: every operation may be called concurrently; reads share a lock, writes take it
// exclusively. No lock of the caller needs to be held.
// Errors: the operations raise the CosTrading / CosTradingRepos user exceptions of the IDL.
class CServiceTypeRepository : public virtual POA_CosTradingRepos::ServiceTypeRepository {
 public:
  CServiceTypeRepository();
  ~CServiceTypeRepository() override;
  CServiceTypeRepository(const CServiceTypeRepository&) = delete;
  CServiceTypeRepository& operator=(const CServiceTypeRepository&) = delete;

  // IDL operations.
  CosTradingRepos::ServiceTypeRepository::IncarnationNumber incarnation() override;
  CosTradingRepos::ServiceTypeRepository::IncarnationNumber add_type(
      const char* name, const char* if_name,
      const CosTradingRepos::ServiceTypeRepository::PropStructSeq& props,
      const CosTradingRepos::ServiceTypeRepository::ServiceTypeNameSeq& super_types) override;
  void remove_type(const char* name) override;
  CosTradingRepos::ServiceTypeRepository::ServiceTypeNameSeq* list_types(
      const CosTradingRepos::ServiceTypeRepository::SpecifiedServiceTypes& which_types) override;
  CosTradingRepos::ServiceTypeRepository::TypeStruct* describe_type(const char* name) override;
  CosTradingRepos::ServiceTypeRepository::TypeStruct* fully_describe_type(
      const char* name) override;
  void mask_type(const char* name) override;
  void unmask_type(const char* name) override;

  // The store behind this servant; shared with the traders that use it. Never null.
  const std::shared_ptr<detail::CTypeStore>& store() const { return mStore; }

 private:
  std::shared_ptr<detail::CTypeStore> mStore;
};

}  // namespace Trader
