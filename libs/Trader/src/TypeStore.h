// The contents of a service type repository: immutable snapshots of the types, replaced as a
// whole on every change, so that a query reads one consistent view without holding a lock.
#pragma once

#include <CosTradingRepos.hh>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace Trader::detail {

using Repos = CosTradingRepos::ServiceTypeRepository;

// How the constraint evaluator sees a value of some IDL type.
enum class tValueClass : std::uint8_t {
  kBool,
  kSigned,
  kUnsigned,
  kDouble,
  kString,
  kSequence,
  kOther
};

// The class of values of type tc (aliases looked through). For a sequence, *element receives
// the class of its elements (Other for sequences the evaluator cannot use).
tValueClass ClassOfTypeCode(CORBA::TypeCode_ptr tc, tValueClass* element);

// One property definition of a service type.
struct PropDef {
  std::string name;
  CORBA::TypeCode_var type;
  Repos::PropertyMode mode = Repos::PROP_NORMAL;
  tValueClass cls = tValueClass::kOther;
  tValueClass element = tValueClass::kOther;  // for sequences

  bool mandatory() const {
    return mode == Repos::PROP_MANDATORY || mode == Repos::PROP_MANDATORY_READONLY;
  }
  bool readonly() const {
    return mode == Repos::PROP_READONLY || mode == Repos::PROP_MANDATORY_READONLY;
  }
};

// One service type as the trader needs it, with everything it inherits worked out.
struct TypeInfo {
  std::string name;
  std::string ifName;
  bool masked = false;
  Repos::IncarnationNumber incarnation{0, 0};
  std::vector<PropDef> ownProps;           // as declared
  std::vector<std::string> superTypes;     // direct super types, as declared
  std::vector<PropDef> allProps;           // own, then inherited ones not redeclared
  std::vector<std::string> allSuperTypes;  // transitive closure
  // This type first, then every transitive subtype in incarnation order: the types whose
  // offers a query of this type considers.
  std::vector<const TypeInfo*> searchList;

  // The (most derived) definition of a property, or null when the type does not declare it.
  const PropDef* find(std::string_view prop) const;
};

// One consistent view of the repository. Immutable once published.
struct TypeSnapshot {
  std::map<std::string, std::unique_ptr<TypeInfo>, std::less<>> types;
  std::uint64_t generation = 0;  // changes with every write of the repository

  const TypeInfo* find(std::string_view name) const;
  // The type named name. Throws CosTrading::IllegalServiceType for a malformed (or null)
  // name, CosTrading::UnknownServiceType for one this view does not hold.
  const TypeInfo& existing(const char* name) const;
};

// The repository's state. Thread-safe: writes are serialised by an internal lock; readers take
// the current snapshot (a short lock to copy the pointer). The operations raise the CosTrading
// and CosTradingRepos user exceptions of the IDL and nothing else.
class CTypeStore {
 public:
  CTypeStore();

  std::shared_ptr<const TypeSnapshot> snapshot() const;

  Repos::IncarnationNumber incarnation() const;
  Repos::IncarnationNumber add_type(const char* name, const char* if_name,
                                    const Repos::PropStructSeq& props,
                                    const Repos::ServiceTypeNameSeq& super_types);
  void remove_type(const char* name);
  Repos::ServiceTypeNameSeq* list_types(const Repos::SpecifiedServiceTypes& which) const;
  Repos::TypeStruct* describe_type(const char* name, bool fully) const;
  void mask_type(const char* name, bool mask);

 private:
  // Builds the derived fields of every type of types; publishes the result. mLock held.
  void publish(std::map<std::string, std::unique_ptr<TypeInfo>, std::less<>> types);

  mutable std::mutex mLock;
  std::shared_ptr<const TypeSnapshot> mSnapshot;
  std::uint64_t mNextIncarnation = 1;  // the number the next added type receives
};

}  // namespace Trader::detail
