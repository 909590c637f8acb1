// Fuzzes the preferences registry and the text conversions with arbitrary keys
// and values. Input: key bytes, a zero byte, value bytes (further zero bytes
// stay in the value). The store lives in a private folder on tmpfs.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/CKoRegistry.h"
#include "platform/tString.h"

namespace {

std::string sStoreFolder;

void removeStoreFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(sStoreFolder, ignored);
}

// Independent check: well-formed UTF-8 (shortest form, no surrogates, at most
// U+10FFFF) without zero bytes.
bool storable(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = s[i];
    if (c == 0) return false;
    int n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (int k = 1; k <= n; ++k) {
      const unsigned char cc = s[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/dev/shm/talix-prefs-fuzz-XXXXXX";
  char fallback[] = "/tmp/talix-prefs-fuzz-XXXXXX";
  const char* dir = ::mkdtemp(pattern);
  if (dir == nullptr) dir = ::mkdtemp(fallback);
  if (dir == nullptr) std::abort();
  sStoreFolder = dir;
  std::atexit(removeStoreFolder);
  ::setenv("XDG_CONFIG_HOME", dir, 1);
  ::setenv("XDG_CONFIG_DIRS", "/nonexistent", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  const std::string key = input.substr(0, split);
  const std::string value = split == std::string::npos ? std::string() : input.substr(split + 1);

  CKoRegistry registry;
  const bool valid = storable(key) && storable(value);
  const int rc = registry.AddStringEntry(key, value);
  if (rc != (valid ? 0 : -1)) std::abort();
  const std::string read = registry.FindStringEntry(key, "", 0);
  if (valid) {
    const std::string expected = value.size() <= CKoRegistry::kMaxValueBytes ? value : "";
    if (read != expected) std::abort();
  } else if (!storable(key) && !read.empty()) {
    std::abort();
  }
  // The vector form names the same entry as the path form.
  const size_t slash = key.rfind('/');
  if (valid && slash != std::string::npos) {
    std::vector<std::string> context;
    size_t start = 0;
    for (size_t at; (at = key.find('/', start)) != std::string::npos; start = at + 1) {
      context.push_back(key.substr(start, at - start));
    }
    if (registry.FindStringEntry(context, key.substr(start)) != read) std::abort();
  }

  // Text conversions never fail hard; valid text survives a round trip
  // within the conversion limit.
  tString units;
  const bool cut = KoStringToString(key.c_str(), units);
  const std::string back = units;
  const std::wstring wide = units;
  if (tString(wide) != units) std::abort();
  if (!cut && key.size() <= kMaxConvertedUnits && back != key) std::abort();
  return 0;
}
