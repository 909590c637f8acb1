// A property or type name held by the stored offers: one counted copy per name however many
// offers use it, reached through 8 bytes where a shared pointer takes 16 (a trader keeps one
// per property of every offer). Made only by CNameTable (below); immutable, so that
// copies may be used from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace Trader::detail {

class SharedName {
 public:
  SharedName() noexcept = default;
  SharedName(const SharedName& other) noexcept : mEntry(other.mEntry) {
    if (mEntry) mEntry->refs.fetch_add(1, std::memory_order_relaxed);
  }
  SharedName(SharedName&& other) noexcept : mEntry(std::exchange(other.mEntry, nullptr)) {}
  SharedName& operator=(const SharedName& other) noexcept {
    SharedName copy(other);
    std::swap(mEntry, copy.mEntry);
    return *this;
  }
  SharedName& operator=(SharedName&& other) noexcept {
    SharedName taken(std::move(other));
    std::swap(mEntry, taken.mEntry);
    return *this;
  }
  ~SharedName() { release(); }

  explicit operator bool() const noexcept { return mEntry != nullptr; }
  // Only on a name that holds one.
  const std::string& operator*() const noexcept { return mEntry->text; }
  const std::string* operator->() const noexcept { return &mEntry->text; }

  // Names from one table are equal exactly when they are the same entry.
  friend bool operator==(const SharedName& a, const SharedName& b) noexcept {
    return a.mEntry == b.mEntry;
  }
  friend bool operator!=(const SharedName& a, const SharedName& b) noexcept { return !(a == b); }

 private:
  friend class CNameTable;
  struct Entry {
    explicit Entry(std::string_view name) : text(name) {}
    std::atomic<std::uint32_t> refs{1};
    const std::string text;
  };
  // Takes over one count of entry.
  explicit SharedName(Entry* entry) noexcept : mEntry(entry) {}
  // The count of holders, the table's own included.
  std::uint32_t holders() const noexcept { return mEntry->refs.load(std::memory_order_acquire); }
  void release() noexcept {
    if (mEntry && mEntry->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete mEntry;
    mEntry = nullptr;
  }

  Entry* mEntry = nullptr;
};

static_assert(sizeof(SharedName) == 8, "a stored name is one pointer");

// Names shared by the stored offers: each property and type name is held once however many
// offers use it. Thread-safe.
class CNameTable {
 public:
  SharedName intern(std::string_view name);

 private:
  std::mutex mLock;
  // Each key views the text of its own entry.
  std::map<std::string_view, SharedName> mNames;
  size_t mPurgeAt = 64;  // table size at which names no offer uses any more are dropped
};

}  // namespace Trader::detail
