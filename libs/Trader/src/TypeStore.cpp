/*
 * Keeps the service types of a repository in immutable snapshots and carries out the operations
 * that change or read them. A write holds mLock, checks its arguments against the current
 * snapshot, copies the types with its change applied and passes the copy to publish, which works
 * out the inherited fields and swaps the new snapshot in. list_types and describe_type fetch the
 * snapshot pointer and then read without the lock, so a reader keeps the view it began with.
 * Incarnation numbers rise with each added type, and publish depends on that order.
 */
#include "TypeStore.h"

#include "Names.h"

#include <algorithm>
#include <atomic>
#include <set>

namespace Trader::detail {
namespace {

// Splits the 64-bit counter into the two 32-bit halves of the IDL struct: 0x100000002 becomes high
// 1 and low 2. FromIncarnation reverses it, and numbers are compared in that joined form.
Repos::IncarnationNumber ToIncarnation(std::uint64_t n) {
  Repos::IncarnationNumber inc;
  inc.high = static_cast<CORBA::ULong>(n >> 32);
  inc.low = static_cast<CORBA::ULong>(n & 0xffffffffu);
  return inc;
}

std::uint64_t FromIncarnation(const Repos::IncarnationNumber& inc) {
  return (static_cast<std::uint64_t>(inc.high) << 32) | inc.low;
}

// Whether a redeclaration with mode sub keeps every guarantee of mode super.
bool ModeKeeps(Repos::PropertyMode super, Repos::PropertyMode sub) {
  // Bit 1 stands for read-only and bit 2 for mandatory; a bit set in super but not in sub is a
  // lost guarantee. Mandatory (2) to mandatory read-only (3) leaves 0 and passes, while read-only
  // (1) to mandatory (2) leaves 1 and fails.
  auto flags = [](Repos::PropertyMode m) {
    switch (m) {
      case Repos::PROP_READONLY:
        return 1;
      case Repos::PROP_MANDATORY:
        return 2;
      case Repos::PROP_MANDATORY_READONLY:
        return 3;
      default:
        return 0;
    }
  };
  return (flags(super) & ~flags(sub)) == 0;
}

Repos::PropStruct ToPropStruct(const PropDef& def) {
  Repos::PropStruct ps;
  ps.name = def.name.c_str();
  ps.value_type = CORBA::TypeCode::_duplicate(def.type.in());
  ps.mode = def.mode;
  return ps;
}

void FillProps(Repos::PropStructSeq& out, const std::vector<PropDef>& defs) {
  out.length(static_cast<CORBA::ULong>(defs.size()));
  for (CORBA::ULong i = 0; i < defs.size(); ++i) out[i] = ToPropStruct(defs[i]);
}

}  // namespace

tValueClass ClassOfTypeCode(CORBA::TypeCode_ptr tc, tValueClass* element) {
  // Set ahead of the early returns, so the caller's element has a defined value for nil and for
  // types that are not sequences.
  if (element) *element = tValueClass::kOther;
  if (CORBA::is_nil(tc)) return tValueClass::kOther;
  // The _var needs a reference of its own, because it releases the one it holds with each alias
  // step and at the end.
  CORBA::TypeCode_var t = CORBA::TypeCode::_duplicate(tc);
  while (t->kind() == CORBA::tk_alias) t = t->content_type();
  switch (t->kind()) {
    case CORBA::tk_boolean:
      return tValueClass::kBool;
    case CORBA::tk_short:
    case CORBA::tk_long:
    case CORBA::tk_longlong:
      return tValueClass::kSigned;
    case CORBA::tk_ushort:
    case CORBA::tk_ulong:
    case CORBA::tk_ulonglong:
      return tValueClass::kUnsigned;
    case CORBA::tk_float:
    case CORBA::tk_double:
      return tValueClass::kDouble;
    case CORBA::tk_string:
      return tValueClass::kString;
    case CORBA::tk_sequence: {
      if (element) {
        CORBA::TypeCode_var content = t->content_type();
        // Passing null stops the descent after one level; a sequence of sequences then has its
        // element class turned into kOther.
        const tValueClass e = ClassOfTypeCode(content, nullptr);
        *element = e == tValueClass::kSequence ? tValueClass::kOther : e;
      }
      return tValueClass::kSequence;
    }
    default:
      return tValueClass::kOther;
  }
}

// Returns the first hit, which is the type's own definition where there is one, because publish
// puts own properties ahead of inherited ones.
const PropDef* TypeInfo::find(std::string_view prop) const {
  for (const auto& def : allProps) {
    if (def.name == prop) return &def;
  }
  return nullptr;
}

const TypeInfo* TypeSnapshot::find(std::string_view name) const {
  const auto it = types.find(name);
  return it == types.end() ? nullptr : it->second.get();
}

// The reference lives inside this snapshot, so the caller must hold the snapshot, or the store's
// lock, while using it.
const TypeInfo& TypeSnapshot::existing(const char* name) const {
  if (!name || !IsValidServiceTypeName(name))
    throw CosTrading::IllegalServiceType(name ? name : "");
  const TypeInfo* info = find(name);
  if (!info) throw CosTrading::UnknownServiceType(name);
  return *info;
}

// Starts with an empty snapshot, so snapshot never returns null.
CTypeStore::CTypeStore() : mSnapshot(std::make_shared<TypeSnapshot>()) {}

std::shared_ptr<const TypeSnapshot> CTypeStore::snapshot() const {
  std::lock_guard<std::mutex> guard(mLock);
  return mSnapshot;
}

// This is the number the next type will get, not the last one given out. Passed to list_types as
// since, it selects just the types added after this call.
Repos::IncarnationNumber CTypeStore::incarnation() const {
  std::lock_guard<std::mutex> guard(mLock);
  return ToIncarnation(mNextIncarnation);
}

// Checks everything against the current snapshot before changing any state, so a refused type
// leaves the repository and the counter as they were. Super types must already exist, which rules
// out cycles and gives every super type a lower number than its subtypes.
Repos::IncarnationNumber CTypeStore::add_type(const char* name, const char* if_name,
                                              const Repos::PropStructSeq& props,
                                              const Repos::ServiceTypeNameSeq& super_types) {
  std::lock_guard<std::mutex> guard(mLock);
  // Refers to the object mSnapshot owns. publish replaces that pointer and may free the object, so
  // snap must not be read afterwards.
  const TypeSnapshot& snap = *mSnapshot;
  if (!name || !IsValidServiceTypeName(name))
    throw CosTrading::IllegalServiceType(name ? name : "");
  if (snap.find(name)) throw Repos::ServiceTypeExists(name);

  auto info = std::make_unique<TypeInfo>();
  info->name = name;
  info->ifName = if_name ? if_name : "";

  std::set<std::string, std::less<>> seen;
  for (CORBA::ULong i = 0; i < props.length(); ++i) {
    const char* prop = props[i].name.in();
    if (!IsValidPropertyName(prop)) throw CosTrading::IllegalPropertyName(prop);
    if (!seen.insert(prop).second) throw CosTrading::DuplicatePropertyName(prop);
    if (CORBA::is_nil(props[i].value_type.in())) throw CosTrading::IllegalPropertyName(prop);
    PropDef def;
    def.name = prop;
    def.type = CORBA::TypeCode::_duplicate(props[i].value_type.in());
    def.mode = props[i].mode;
    // The value class is worked out once here and copied along with the definition into subtypes
    // and later snapshots.
    def.cls = ClassOfTypeCode(def.type, &def.element);
    info->ownProps.push_back(std::move(def));
  }

  std::set<std::string, std::less<>> supers;
  for (CORBA::ULong i = 0; i < super_types.length(); ++i) {
    const char* super = super_types[i].in();
    if (!IsValidServiceTypeName(super)) throw CosTrading::IllegalServiceType(super);
    if (!snap.find(super)) throw CosTrading::UnknownServiceType(super);
    if (!supers.insert(super).second) throw Repos::DuplicateServiceTypeName(super);
    info->superTypes.emplace_back(super);
  }

  // Interfaces cannot be compared without an interface repository; only a missing one is
  // refused. A subtype must name the interface it offers, as its super types do.
  if (info->ifName.empty()) {
    const std::string base = info->superTypes.empty() ? std::string() : info->superTypes.front();
    const TypeInfo* baseInfo = base.empty() ? nullptr : snap.find(base);
    throw Repos::InterfaceTypeMismatch(base.c_str(), baseInfo ? baseInfo->ifName.c_str() : "", name,
                                       "");
  }

  // Inherited definitions: a redeclaration keeps the type and every guarantee of the mode; two
  // super types may not disagree on a property's type.
  std::map<std::string, std::pair<const TypeInfo*, const PropDef*>, std::less<>> inherited;
  for (const auto& superName : info->superTypes) {
    const TypeInfo* super = snap.find(superName);
    for (const auto& def : super->allProps) {
      // emplace keeps the first definition of a name and reports later ones through fresh. If two
      // super types declare a property size, one as long and one as string, the second arrival
      // raises ValueTypeRedefinition naming both types.
      auto [it, fresh] = inherited.emplace(def.name, std::make_pair(super, &def));
      if (!fresh && !it->second.second->type->equivalent(def.type)) {
        throw Repos::ValueTypeRedefinition(it->second.first->name.c_str(),
                                           ToPropStruct(*it->second.second), super->name.c_str(),
                                           ToPropStruct(def));
      }
    }
  }
  for (const auto& def : info->ownProps) {
    const auto it = inherited.find(def.name);
    if (it == inherited.end()) continue;
    const PropDef& base = *it->second.second;
    if (!base.type->equivalent(def.type) || !ModeKeeps(base.mode, def.mode)) {
      throw Repos::ValueTypeRedefinition(it->second.first->name.c_str(), ToPropStruct(base), name,
                                         ToPropStruct(def));
    }
  }

  // The number is taken only after the last check, so a rejected call does not use one up.
  const std::uint64_t number = mNextIncarnation++;
  info->incarnation = ToIncarnation(number);

  std::map<std::string, std::unique_ptr<TypeInfo>, std::less<>> types;
  // The types are deep copied because readers may still hold the old snapshot, whose objects must
  // not change. The copied searchList pointers still lead into that old snapshot until publish
  // rebuilds them.
  for (const auto& [key, type] : snap.types) types.emplace(key, std::make_unique<TypeInfo>(*type));
  types.emplace(info->name, std::move(info));
  publish(std::move(types));
  return ToIncarnation(number);
}

void CTypeStore::remove_type(const char* name) {
  std::lock_guard<std::mutex> guard(mLock);
  const TypeSnapshot& snap = *mSnapshot;
  snap.existing(name);
  // Only direct super types need a look: an indirect subtype implies a direct one, which already
  // blocks the removal. This keeps the names in superTypes resolvable.
  for (const auto& [key, type] : snap.types) {
    if (std::find(type->superTypes.begin(), type->superTypes.end(), name) !=
        type->superTypes.end()) {
      throw Repos::HasSubTypes(name, key.c_str());
    }
  }
  std::map<std::string, std::unique_ptr<TypeInfo>, std::less<>> types;
  for (const auto& [key, type] : snap.types) {
    if (key != name) types.emplace(key, std::make_unique<TypeInfo>(*type));
  }
  publish(std::move(types));
}

Repos::ServiceTypeNameSeq* CTypeStore::list_types(const Repos::SpecifiedServiceTypes& which) const {
  const auto snap = snapshot();
  // Numbering starts at 1, so a bound of 0 selects every type.
  std::uint64_t since = 0;
  if (which._d() == Repos::since) since = FromIncarnation(which.incarnation());
  std::vector<const TypeInfo*> picked;
  for (const auto& [key, type] : snap->types) {
    if (FromIncarnation(type->incarnation) >= since) picked.push_back(type.get());
  }
  // The map yields the types by name; sorting returns them in the order they were added.
  std::sort(picked.begin(), picked.end(), [](const TypeInfo* a, const TypeInfo* b) {
    return FromIncarnation(a->incarnation) < FromIncarnation(b->incarnation);
  });
  auto result = std::make_unique<Repos::ServiceTypeNameSeq>();
  result->length(static_cast<CORBA::ULong>(picked.size()));
  for (CORBA::ULong i = 0; i < picked.size(); ++i) (*result)[i] = picked[i]->name.c_str();
  return result.release();
}

Repos::TypeStruct* CTypeStore::describe_type(const char* name, bool fully) const {
  const auto snap = snapshot();
  const TypeInfo& info = snap->existing(name);
  auto result = std::make_unique<Repos::TypeStruct>();
  result->if_name = info.ifName.c_str();
  // The full form adds inherited properties and indirect super types; the other gives only what
  // was declared.
  FillProps(result->props, fully ? info.allProps : info.ownProps);
  const auto& supers = fully ? info.allSuperTypes : info.superTypes;
  result->super_types.length(static_cast<CORBA::ULong>(supers.size()));
  for (CORBA::ULong i = 0; i < supers.size(); ++i) result->super_types[i] = supers[i].c_str();
  result->masked = info.masked;
  result->incarnation = info.incarnation;
  return result.release();
}

void CTypeStore::mask_type(const char* name, bool mask) {
  std::lock_guard<std::mutex> guard(mLock);
  const TypeSnapshot& snap = *mSnapshot;
  const TypeInfo& info = snap.existing(name);
  if (mask && info.masked) throw Repos::AlreadyMasked(name);
  if (!mask && !info.masked) throw Repos::NotMasked(name);
  std::map<std::string, std::unique_ptr<TypeInfo>, std::less<>> types;
  for (const auto& [key, type] : snap.types) types.emplace(key, std::make_unique<TypeInfo>(*type));
  // existing has already proved that the name is present, so this lookup cannot insert a null
  // entry.
  types[name]->masked = mask;
  publish(std::move(types));
}

void CTypeStore::publish(std::map<std::string, std::unique_ptr<TypeInfo>, std::less<>> types) {
  // Derived fields are rebuilt from the declared ones, in incarnation order so that super
  // types are complete before their subtypes.
  std::vector<TypeInfo*> ordered;
  // Copied types arrive with the derived fields of the previous snapshot; without clearing them,
  // entries would double and searchList would keep pointers to old objects.
  for (auto& [key, type] : types) {
    type->allProps.clear();
    type->allSuperTypes.clear();
    type->searchList.clear();
    ordered.push_back(type.get());
  }
  std::sort(ordered.begin(), ordered.end(), [](const TypeInfo* a, const TypeInfo* b) {
    return FromIncarnation(a->incarnation) < FromIncarnation(b->incarnation);
  });
  for (TypeInfo* type : ordered) {
    type->allProps = type->ownProps;
    std::set<std::string> supers;
    for (const auto& superName : type->superTypes) {
      const auto it = types.find(superName);
      if (it == types.end()) continue;
      const TypeInfo& super = *it->second;
      // The set drops a super type reached along two paths. If D has super types B and C, and both
      // have A, the list becomes B, A, C.
      if (supers.insert(super.name).second) type->allSuperTypes.push_back(super.name);
      for (const auto& s : super.allSuperTypes) {
        if (supers.insert(s).second) type->allSuperTypes.push_back(s);
      }
      for (const auto& def : super.allProps) {
        // Own definitions are already in allProps, so an inherited property of the same name is
        // skipped and the redeclaration holds.
        if (!type->find(def.name)) type->allProps.push_back(def);
      }
    }
  }
  // A second loop is needed because allSuperTypes must be complete for all types first. Subtypes
  // are appended in incarnation order, which becomes the search order of a query.
  for (TypeInfo* type : ordered) {
    type->searchList.push_back(type);
    for (TypeInfo* other : ordered) {
      if (std::find(other->allSuperTypes.begin(), other->allSuperTypes.end(), type->name) !=
          other->allSuperTypes.end()) {
        type->searchList.push_back(other);
      }
    }
  }
  auto snap = std::make_shared<TypeSnapshot>();
  // Moving the map moves only the owning pointers, not the TypeInfo objects, so the addresses
  // stored in searchList stay valid.
  snap->types = std::move(types);
  // Unique across every repository of the process: compiled expressions are cached per
  // generation, and a trader may switch repositories.
  static std::atomic<std::uint64_t> sGenerations{0};
  snap->generation = ++sGenerations;
  // The snapshot is complete before it becomes visible; the old one is freed when its last reader
  // lets go of it.
  mSnapshot = std::move(snap);
}

}  // namespace Trader::detail
