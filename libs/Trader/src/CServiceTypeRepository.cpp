/*
 * Forwards each repository operation to the shared type store, where the work and the data are.
 * The servant keeps no state but its pointer to that store, so whoever holds a copy of the pointer
 * sees the same types.
 */
#include <Trader/CServiceTypeRepository.h>

#include "TypeStore.h"

namespace Trader {

using Repos = CosTradingRepos::ServiceTypeRepository;

// Each servant starts with a new store of its own, and mStore is not reassigned afterwards.
CServiceTypeRepository::CServiceTypeRepository() : mStore(std::make_shared<detail::CTypeStore>()) {}

CServiceTypeRepository::~CServiceTypeRepository() = default;

Repos::IncarnationNumber CServiceTypeRepository::incarnation() {
  return mStore->incarnation();
}

Repos::IncarnationNumber CServiceTypeRepository::add_type(
    const char* name, const char* if_name, const Repos::PropStructSeq& props,
    const Repos::ServiceTypeNameSeq& super_types) {
  return mStore->add_type(name, if_name, props, super_types);
}

void CServiceTypeRepository::remove_type(const char* name) {
  mStore->remove_type(name);
}

Repos::ServiceTypeNameSeq* CServiceTypeRepository::list_types(
    const Repos::SpecifiedServiceTypes& which_types) {
  return mStore->list_types(which_types);
}

Repos::TypeStruct* CServiceTypeRepository::describe_type(const char* name) {
  return mStore->describe_type(name, false);
}

Repos::TypeStruct* CServiceTypeRepository::fully_describe_type(const char* name) {
  // Shares one store function with describe_type; only the flag differs, as with mask_type and
  // unmask_type.
  return mStore->describe_type(name, true);
}

void CServiceTypeRepository::mask_type(const char* name) {
  mStore->mask_type(name, true);
}

void CServiceTypeRepository::unmask_type(const char* name) {
  mStore->mask_type(name, false);
}

}  // namespace Trader
