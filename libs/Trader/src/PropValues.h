// Property values as the trader keeps them: decoded once, when the offer is stored, for the
// constraint evaluator, and given back as exported. Defined in OfferStore.cpp, beside the store.
#pragma once

#include "StoredText.h"
#include "TypeStore.h"

#include <CosTrading.hh>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Trader::detail {

struct KeptValue;

// Owns a T and copies it with itself: 8 bytes where a shared pointer takes 16. For the parts of
// a stored value that only some values have, copied only when a modify stores a new version
// of an offer.
template <class T>
class CopiedPtr {
 public:
  CopiedPtr() = default;
  explicit CopiedPtr(std::unique_ptr<T> owned) : mOwned(std::move(owned)) {}
  CopiedPtr(const CopiedPtr& other)
      : mOwned(other.mOwned ? std::make_unique<T>(*other.mOwned) : nullptr) {}
  CopiedPtr& operator=(const CopiedPtr& other) {
    if (this != &other) mOwned = other.mOwned ? std::make_unique<T>(*other.mOwned) : nullptr;
    return *this;
  }
  CopiedPtr(CopiedPtr&&) noexcept = default;
  CopiedPtr& operator=(CopiedPtr&&) noexcept = default;
  ~CopiedPtr() = default;

  explicit operator bool() const { return mOwned != nullptr; }
  const T* operator->() const { return mOwned.get(); }
  const T& operator*() const { return *mOwned; }

 private:
  std::unique_ptr<T> mOwned;
};

// A property value decoded once, when the offer is stored. Values of IDL types the language
// cannot use have class Other (they still count for `exist`). Kept small: a trader holds one
// per property of every offer.
struct PropValue {
  ValueClass cls = ValueClass::Other;
  ValueClass element = ValueClass::Other;  // for sequences
  // The IDL kind the value was decoded from when the decoded value alone gives back the
  // exported Any (plain strings, numbers, booleans); 0 otherwise.
  std::uint8_t plainKind = 0;
  union {
    bool b;
    std::int64_t i = 0;
    std::uint64_t u;
    double d;
  };
  StoredText s;
  // What the decoded value cannot give back, and a sequence's elements; null for values
  // with a plainKind. One pointer for both keeps every stored property small.
  CopiedPtr<KeptValue> kept;
};

// The parts of a value kept beside its decoded form.
struct KeptValue {
  KeptValue() = default;
  explicit KeptValue(const CORBA::Any& any) : exported(any) {}

  CORBA::Any exported;           // the Any as exported
  std::vector<PropValue> items;  // the elements of a sequence of usable elements
};

// Decodes an offer's property value; with keepExported, a value without a plainKind keeps its
// Any. Never throws for well-formed Anys.
PropValue DecodeAny(const CORBA::Any& value, bool keepExported = false);

// The Any that value was decoded from; only for values with a plainKind.
void RebuildAny(const PropValue& value, CORBA::Any& out);

// One property of a stored offer. The name is shared by every offer that uses it.
struct NamedValue {
  std::shared_ptr<const std::string> name;
  PropValue value;
};
using PropList = std::vector<NamedValue>;

// The value of property nv as exported, into out.
void ExportedValue(const NamedValue& nv, CORBA::Any& out);
// Property nv as exported, into out. Inline: called for every property a query returns.
inline void ToProperty(const NamedValue& nv, CosTrading::Property& out) {
  out.name = CORBA::string_dup(nv.name->c_str());
  ExportedValue(nv, out.value);
}
// The properties of props as exported, in their order, into out.
void ToProperties(const PropList& props, CosTrading::PropertySeq& out);

// The value of the first property called name in props, or null. Inline: the evaluator calls
// it for every property an expression reads of every offer it considers.
inline const PropValue* FindProp(const PropList& props, std::string_view name) {
  for (const auto& nv : props) {
    const std::string& n = *nv.name;
    if (n.size() == name.size() && std::memcmp(n.data(), name.data(), name.size()) == 0)
      return &nv.value;
  }
  return nullptr;
}

}  // namespace Trader::detail
