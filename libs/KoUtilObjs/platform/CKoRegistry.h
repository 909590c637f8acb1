// CKoRegistry: the per-user preferences that every program of the system shares.
//
// The store is flat: a key is one UTF-8 text whose "/" characters are ordinary
// characters ("Discovery/Instance"); every value is a UTF-8 text. The empty
// value means "not set": there is no delete, writing the empty text clears.
//
// Where it lives (domain com.ostrel.talix):
//   user:      $XDG_CONFIG_HOME/com.ostrel.talix/preferences.sqlite
//              (default ~/.config/...), created with mode 0600 on the first write;
//   all users: <each of $XDG_CONFIG_DIRS, default /etc/xdg>/com.ostrel.talix/preferences.sqlite,
//              read only, consulted for a key that the user store does not hold.
// One SQLite table prefs(key TEXT PRIMARY KEY, value TEXT) in WAL mode with a
// busy timeout. No value is cached: every read is a fresh read transaction and
// sees what any process has committed (each thread keeps its read connection
// open between reads); every write is committed and synced before it returns.
//
// The class holds no state and takes no lock: create one on the stack wherever
// it is needed, from any thread.
//
// Failures never throw. Absent keys, keys or values that are not valid UTF-8
// (or hold a zero byte) and values longer than kMaxValueBytes read as the
// empty text, silently. A store that cannot be opened, is locked past the busy
// timeout or is corrupt: reads give the empty text (or the default), writes
// give -1, and one framework log line (ACE_Log_Msg, LM_ERROR) says why.
#pragma once

#include <string>
#include <utility>
#include <vector>

class CKoRegistry {
 public:
  // Longest value, in bytes of UTF-8, that a read returns; longer ones read as absent.
  static constexpr size_t kMaxValueBytes = 2046;
  // How long a read or write waits for another process's lock, in milliseconds.
  static constexpr int kBusyTimeoutMs = 2000;

  CKoRegistry() {}
  ~CKoRegistry() {}

  // The value stored under the key made of context and name ("Discovery" +
  // "Instance" gives "Discovery/Instance"; an empty context gives the name
  // alone), or the empty text.
  std::string FindStringEntry(const std::vector<std::string>& context,
                              const std::string& name) const;
  // Stores value under the key made of context and name. Returns 0 once the
  // write is durably committed, -1 otherwise (nothing is then changed).
  int AddStringEntry(const std::vector<std::string>& context, const std::string& name,
                     const std::string& value);

  // Path forms: the key is the path itself (KoPrefKeys names every key).
  std::string FindStringEntry(const std::string& keyPath) const;
  int AddStringEntry(const std::string& keyPath, const std::string& value);
  // The value under keyPath; when it is empty, defaultValue, which is also
  // written under keyPath when bit 0 of flag is set (that write's result is
  // ignored) unless the read failed: a store that could not be read, or a
  // stored value too long or not UTF-8, is never overwritten.
  std::string FindStringEntry(const std::string& keyPath, const std::string& defaultValue,
                              int flag);

  // Context-path forms: the key is contextPath + "/" + name (so an empty
  // context path gives "/" + name, a different key from name alone).
  int AddStringEntry(const std::string& contextPath, const std::string& name,
                     const std::string& value);
  std::string FindStringEntry(const std::string& contextPath, const std::string& name,
                              const std::string& defaultValue, int flag);

  // The store has no nesting: always false, does nothing.
  bool FindContext(const std::vector<std::string>& context, bool create) const;

  // Does nothing and returns 42.
  static int StartVaroService();

  // The folder that holds the user's store (files whose names begin with
  // kStoreFileName); empty when no home folder is known.
  static std::string UserStoreFolder();
  static constexpr const char* kStoreFileName = "preferences.sqlite";

  // Every entry that a read would return a non-empty value for (the user's
  // and the all-users' stores merged, the user's winning), sorted by key.
  // Returns 0, or -1 when a store exists but cannot be read (the reason is
  // logged as for a read; entries then holds what could be read, nothing
  // when it is the user's store).
  typedef std::vector<std::pair<std::string, std::string>> tEntries;
  static int ListEntries(tEntries& entries);

  // The path of the user's store file (whether or not it exists yet); empty
  // when no home folder is known.
  static std::string UserStorePath();
};
