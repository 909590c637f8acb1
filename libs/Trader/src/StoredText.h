// The text of a stored string property value. A trader holds one per string property of every
// offer, so it is kept small: 16 bytes, up to 15 characters inside, longer text in a heap block
// of exactly its size that copies share (a std::string takes 32 bytes, copies its text and
// rounds the block it grows into up to twice its inline capacity). Immutable once made, so that
// sharing is safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string_view>

namespace Trader::detail {

class StoredText {
 public:
  StoredText() noexcept { setInline({}); }
  explicit StoredText(std::string_view text) { assign(text); }
  StoredText(const StoredText& other) noexcept {
    std::memcpy(mBytes, other.mBytes, sizeof mBytes);
    if (isHeap()) refs().fetch_add(1, std::memory_order_relaxed);
  }
  StoredText(StoredText&& other) noexcept {
    std::memcpy(mBytes, other.mBytes, sizeof mBytes);
    other.setInline({});
  }
  StoredText& operator=(const StoredText& other) noexcept {
    StoredText copy(other);
    return *this = std::move(copy);
  }
  StoredText& operator=(StoredText&& other) noexcept {
    if (this != &other) {
      release();
      std::memcpy(mBytes, other.mBytes, sizeof mBytes);
      other.setInline({});
    }
    return *this;
  }
  ~StoredText() { release(); }

  std::string_view view() const noexcept { return {c_str(), size()}; }
  operator std::string_view() const noexcept { return view(); }
  // Always terminated by a NUL.
  const char* c_str() const noexcept { return isHeap() ? block() + kTextOffset : mBytes; }
  std::size_t size() const noexcept {
    if (!isHeap()) return kInline - static_cast<unsigned char>(mBytes[kTag]);
    std::uint32_t n = 0;
    std::memcpy(&n, mBytes + sizeof(char*), sizeof n);
    return n;
  }
  bool empty() const noexcept { return size() == 0; }
  // True when both hold the same heap block (a copy of one another).
  bool sharesWith(const StoredText& other) const noexcept {
    return isHeap() && other.isHeap() && block() == other.block();
  }

 private:
  // Inline: the characters from the first byte, NUL-terminated, and in the last byte kInline
  // minus their count (so that 15 characters end in the NUL the last byte then is). On the
  // heap: the block's address, then the length as 32 bits, and kHeapTag in the last byte; the
  // block holds the count of the texts sharing it, then the characters and a NUL.
  static constexpr std::size_t kInline = 15;
  static constexpr std::size_t kTag = 15;
  static constexpr char kHeapTag = static_cast<char>(0xff);
  using Refs = std::atomic<std::uint32_t>;
  static constexpr std::size_t kTextOffset = sizeof(Refs);

  bool isHeap() const noexcept { return mBytes[kTag] == kHeapTag; }
  char* block() const noexcept {
    char* data = nullptr;
    std::memcpy(&data, mBytes, sizeof data);
    return data;
  }
  Refs& refs() const noexcept { return *std::launder(reinterpret_cast<Refs*>(block())); }
  void setInline(std::string_view text) noexcept {
    std::memset(mBytes, 0, sizeof mBytes);
    if (!text.empty()) std::memcpy(mBytes, text.data(), text.size());
    mBytes[kTag] = static_cast<char>(kInline - text.size());
  }
  void assign(std::string_view text) {
    if (text.size() <= kInline) {
      setInline(text);
      return;
    }
    if (text.size() > std::numeric_limits<std::uint32_t>::max())
      throw std::length_error("stored text longer than 4 GiB");
    // Owned by the texts that share it: the last one's release() frees it.
    char* data = new char[kTextOffset + text.size() + 1];
    new (data) Refs(1);
    std::memcpy(data + kTextOffset, text.data(), text.size());
    data[kTextOffset + text.size()] = '\0';
    const auto n = static_cast<std::uint32_t>(text.size());
    std::memcpy(mBytes, &data, sizeof data);
    std::memcpy(mBytes + sizeof data, &n, sizeof n);
    mBytes[kTag] = kHeapTag;
  }
  void release() noexcept {
    if (isHeap() && refs().fetch_sub(1, std::memory_order_acq_rel) == 1) {
      char* data = block();
      refs().~Refs();
      delete[] data;
    }
  }

  char mBytes[16];
};

static_assert(sizeof(StoredText) == 16, "a stored string value is 16 bytes");

}  // namespace Trader::detail
