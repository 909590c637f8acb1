// Property values as the trader keeps them: decoded once, when the offer is stored, for the
// constraint evaluator, and given back as exported. Defined in OfferStore.cpp, beside the store.
#pragma once

#include "SharedName.h"
#include "StoredText.h"
#include "TypeStore.h"

#include <CosTrading.hh>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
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
  tValueClass cls = tValueClass::kOther;
  tValueClass element = tValueClass::kOther;  // for sequences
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
  SharedName name;
  PropValue value;
};

// The properties of a stored offer, in their order: a vector in 16 bytes where std::vector
// takes 24 (the count and the capacity are 32 bits), which keeps a stored offer within the
// next smaller heap block. Filled after a reserve of exactly the properties kept.
class PropList {
 public:
  using value_type = NamedValue;
  using iterator = NamedValue*;
  using const_iterator = const NamedValue*;

  PropList() noexcept = default;
  PropList(const PropList& other) {
    reserve(other.size());
    for (const NamedValue& nv : other) push_back(nv);
  }
  PropList(PropList&& other) noexcept
      : mData(std::exchange(other.mData, nullptr)),
        mSize(std::exchange(other.mSize, 0)),
        mCapacity(std::exchange(other.mCapacity, 0)) {}
  PropList& operator=(PropList other) noexcept {
    std::swap(mData, other.mData);
    std::swap(mSize, other.mSize);
    std::swap(mCapacity, other.mCapacity);
    return *this;
  }
  ~PropList() {
    clear();
    ::operator delete(mData);
  }

  void reserve(std::size_t n) {
    if (n > mCapacity) reallocate(n);
  }
  void push_back(const NamedValue& nv) { emplace_back(nv); }
  void push_back(NamedValue&& nv) { emplace_back(std::move(nv)); }
  template <class... Args>
  NamedValue& emplace_back(Args&&... args) {
    // Made before a reallocation, which may move what args refer to.
    NamedValue made{std::forward<Args>(args)...};
    if (mSize == mCapacity) reallocate(mCapacity ? 2 * std::size_t{mCapacity} : 1);
    NamedValue* placed = new (mData + mSize) NamedValue(std::move(made));
    ++mSize;
    return *placed;
  }
  void clear() noexcept {
    for (std::uint32_t i = mSize; i > 0; --i) mData[i - 1].~NamedValue();
    mSize = 0;
  }

  std::size_t size() const noexcept { return mSize; }
  bool empty() const noexcept { return mSize == 0; }
  NamedValue& operator[](std::size_t i) noexcept { return mData[i]; }
  const NamedValue& operator[](std::size_t i) const noexcept { return mData[i]; }
  NamedValue& back() noexcept { return mData[mSize - 1]; }
  const NamedValue& back() const noexcept { return mData[mSize - 1]; }
  iterator begin() noexcept { return mData; }
  iterator end() noexcept { return mData + mSize; }
  const_iterator begin() const noexcept { return mData; }
  const_iterator end() const noexcept { return mData + mSize; }

 private:
  void reallocate(std::size_t capacity) {
    if (capacity > std::numeric_limits<std::uint32_t>::max())
      throw std::length_error("too many properties");
    auto* data = static_cast<NamedValue*>(::operator new(capacity * sizeof(NamedValue)));
    for (std::uint32_t i = 0; i < mSize; ++i) {
      new (data + i) NamedValue(std::move(mData[i]));
      mData[i].~NamedValue();
    }
    ::operator delete(mData);
    mData = data;
    mCapacity = static_cast<std::uint32_t>(capacity);
  }

  NamedValue* mData = nullptr;  // mCapacity places, the first mSize of them made
  std::uint32_t mSize = 0;
  std::uint32_t mCapacity = 0;
};
static_assert(sizeof(PropList) == 16, "a stored offer's property list is 16 bytes");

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
