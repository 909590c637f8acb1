#include "platform/CKoRegistry.h"

#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ace/Log_Msg.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#include "platform/ConvertUTF.h"
#include "platform/XdgFolders.h"

namespace {

const char* const kDomain = "com.ostrel.talix";
const char* const kStoreFileName = CKoRegistry::kStoreFileName;
const char* const kDefaultSystemConfigDirs = "/etc/xdg";
constexpr mode_t kStoreDirMode = 0700;
constexpr mode_t kStoreFileMode = 0600;
// Pause between two attempts of a write step that found the store busy.
constexpr int kBusyRetryPauseMs = 10;

const char* const kSelectSql = "SELECT value FROM prefs WHERE key = ?1";
const char* const kKeysSql = "SELECT key FROM prefs";
const char* const kCreateSql =
    "CREATE TABLE IF NOT EXISTS prefs(key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL)";
const char* const kUpsertSql =
    "INSERT INTO prefs(key, value) VALUES(?1, ?2) "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value";

// Clears out, then appends every piece of text between separators (the piece
// after the last separator included).
void splitString(std::vector<std::string>& out, const std::string& text, char separator) {
  out.clear();
  std::string::size_type start = 0;
  for (;;) {
    const std::string::size_type at = text.find(separator, start);
    if (at == std::string::npos) break;
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  out.push_back(text.substr(start));
}

std::string buildKey(const std::vector<std::string>& context, const std::string& name) {
  std::string key;
  for (const auto& component : context) {
    key += component;
    key += '/';
  }
  key += name;
  return key;
}

// The store's texts are UTF-8 without zero bytes; anything else cannot be
// converted and is treated as absent (reads) or refused (writes).
bool isStorableText(const std::string& text) {
  const auto* it = reinterpret_cast<const KOPL::UTF8*>(text.data());
  const auto* end = it + text.size();
  while (it < end) {
    if (*it == 0 || !KOPL::isLegalUTF8Sequence(it, end)) return false;
    it += KOPL::trailingBytesForUTF8[*it] + 1;
  }
  return true;
}

bool isAbsolute(const char* path) {
  return path != nullptr && path[0] == '/';
}

// The folder of the user's store; empty when no home can be found.
std::string userStoreFolder() {
  const std::string configHome = KoXdg::ConfigHome();
  if (configHome.empty()) return std::string();
  return configHome + "/" + kDomain;
}

std::vector<std::string> systemStorePaths() {
  const char* dirs = std::getenv("XDG_CONFIG_DIRS");
  std::vector<std::string> entries;
  splitString(entries, (dirs && *dirs) ? dirs : kDefaultSystemConfigDirs, ':');
  std::vector<std::string> paths;
  for (const auto& dir : entries) {
    if (isAbsolute(dir.c_str())) paths.push_back(dir + "/" + kDomain + "/" + kStoreFileName);
  }
  return paths;
}

void logFailure(const char* operation, const std::string& path, const char* why) {
  ACE_ERROR((LM_ERROR, ACE_TEXT("CKoRegistry: %C %C failed: %C\n"), operation, path.c_str(), why));
}

// Owner of one SQLite connection.
class Connection {
 public:
  Connection() = default;
  ~Connection() {
    if (mDb) sqlite3_close_v2(mDb);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int open(const std::string& path, int flags) {
    const int rc = sqlite3_open_v2(path.c_str(), &mDb, flags, nullptr);
    if (rc == SQLITE_OK) {
      sqlite3_busy_timeout(mDb, CKoRegistry::kBusyTimeoutMs);
      sqlite3_extended_result_codes(mDb, 1);
    }
    return rc;
  }
  sqlite3* get() const { return mDb; }
  // Forgets the connection without closing it (one inherited through fork()).
  void abandon() { mDb = nullptr; }
  const char* error() const { return mDb ? sqlite3_errmsg(mDb) : "out of memory"; }

 private:
  sqlite3* mDb = nullptr;
};

// Owner of one prepared statement.
class Statement {
 public:
  Statement() = default;
  ~Statement() { sqlite3_finalize(mStmt); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  int prepare(sqlite3* db, const char* sql) {
    return sqlite3_prepare_v2(db, sql, -1, &mStmt, nullptr);
  }
  sqlite3_stmt* get() const { return mStmt; }
  // Forgets the statement without finalizing it (one inherited through fork()).
  void abandon() { mStmt = nullptr; }

 private:
  sqlite3_stmt* mStmt = nullptr;
};

enum class tLookup { kFound, kAbsent, kFailed };

// The read connections of one thread, kept open between reads so that a read
// costs one short read transaction instead of opening the store. A connection
// is used again only for the same file (device and inode) in the same process;
// every read is its own transaction, so it sees everything committed before.
class ReaderCache {
 public:
  struct tReader {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    pid_t pid = 0;
    Connection db;
    Statement select;
  };

  ReaderCache() = default;
  ~ReaderCache() {
    // A connection inherited through fork() belongs to the parent: leave it.
    for (auto& reader : mReaders) {
      if (reader->pid != ::getpid()) abandon(*reader);
    }
  }
  ReaderCache(const ReaderCache&) = delete;
  ReaderCache& operator=(const ReaderCache&) = delete;

  // The reader for path whose file is st, or null after dropping a stale one.
  tReader* find(const std::string& path, const struct stat& st) {
    for (auto it = mReaders.begin(); it != mReaders.end(); ++it) {
      tReader& reader = **it;
      if (reader.path != path) continue;
      if (reader.device == st.st_dev && reader.inode == st.st_ino && reader.pid == ::getpid()) {
        return &reader;
      }
      drop(it);
      return nullptr;
    }
    return nullptr;
  }
  tReader* add(std::unique_ptr<tReader> reader) {
    mReaders.push_back(std::move(reader));
    return mReaders.back().get();
  }
  void forget(const std::string& path) {
    for (auto it = mReaders.begin(); it != mReaders.end(); ++it) {
      if ((*it)->path == path) {
        drop(it);
        return;
      }
    }
  }

 private:
  static void abandon(tReader& reader) {
    reader.select.abandon();
    reader.db.abandon();
  }
  void drop(std::vector<std::unique_ptr<tReader>>::iterator it) {
    if ((*it)->pid != ::getpid()) abandon(**it);
    mReaders.erase(it);
  }

  std::vector<std::unique_ptr<tReader>> mReaders;
};

thread_local ReaderCache sReaders;

// Looks key up in the store at path. A missing file or a store without the
// table holds nothing; any other problem is logged once and reported failed.
tLookup lookupIn(const std::string& path, const std::string& key, std::string& value) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    sReaders.forget(path);
    if (errno == ENOENT) return tLookup::kAbsent;
    logFailure("read of", path, std::strerror(errno));
    return tLookup::kFailed;
  }
  ReaderCache::tReader* reader = sReaders.find(path, st);
  if (reader == nullptr) {
    auto fresh = std::make_unique<ReaderCache::tReader>();
    if (fresh->db.open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX) != SQLITE_OK) {
      logFailure("read of", path, fresh->db.error());
      return tLookup::kFailed;
    }
    if (fresh->select.prepare(fresh->db.get(), kSelectSql) != SQLITE_OK) {
      // A store that was created but never written holds no table yet.
      const char* error = fresh->db.error();
      if (std::strstr(error, "no such table") != nullptr) return tLookup::kAbsent;
      logFailure("read of", path, error);
      return tLookup::kFailed;
    }
    fresh->path = path;
    fresh->device = st.st_dev;
    fresh->inode = st.st_ino;
    fresh->pid = ::getpid();
    reader = sReaders.add(std::move(fresh));
  }
  sqlite3_stmt* select = reader->select.get();
  sqlite3_bind_text(select, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  const int rc = sqlite3_step(select);
  tLookup result = tLookup::kAbsent;
  if (rc == SQLITE_ROW) {
    // A value that is not text (a blob or null put there by hand) counts as empty.
    const int type = sqlite3_column_type(select, 0);
    value.clear();
    if (type == SQLITE_TEXT || type == SQLITE_INTEGER || type == SQLITE_FLOAT) {
      const auto* text = sqlite3_column_text(select, 0);
      const int bytes = sqlite3_column_bytes(select, 0);
      if (text) value.assign(reinterpret_cast<const char*>(text), bytes);
    }
    result = tLookup::kFound;
  } else if (rc != SQLITE_DONE) {
    logFailure("read of", path, reader->db.error());
    sReaders.forget(path);
    return tLookup::kFailed;
  }
  // Ends the read transaction, so that the connection holds no snapshot.
  sqlite3_reset(select);
  sqlite3_clear_bindings(select);
  return result;
}

// Adds the keys of the store at path to keys. False when the store exists
// but cannot be read (logged).
bool keysIn(const std::string& path, std::set<std::string>& keys) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    logFailure("listing of", path, std::strerror(errno));
    return false;
  }
  Connection db;
  if (db.open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX) != SQLITE_OK) {
    logFailure("listing of", path, db.error());
    return false;
  }
  Statement select;
  if (select.prepare(db.get(), kKeysSql) != SQLITE_OK) {
    const char* error = db.error();
    if (std::strstr(error, "no such table") != nullptr) return true;
    logFailure("listing of", path, error);
    return false;
  }
  int rc;
  while ((rc = sqlite3_step(select.get())) == SQLITE_ROW) {
    const auto* text = sqlite3_column_text(select.get(), 0);
    if (text != nullptr) {
      keys.insert(
          std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(select.get(), 0)));
    }
  }
  if (rc != SQLITE_DONE) {
    logFailure("listing of", path, db.error());
    return false;
  }
  return true;
}

// Reads key into value (left empty unless kFound). kFailed also stands for a
// stored value that cannot be returned (too long, not UTF-8): the read gives
// the empty text, but the entry is there.
tLookup lookupKey(const std::string& key, std::string& value) {
  value.clear();
  if (!isStorableText(key)) return tLookup::kAbsent;
  tLookup found = tLookup::kAbsent;
  const std::string folder = userStoreFolder();
  if (!folder.empty()) found = lookupIn(folder + "/" + kStoreFileName, key, value);
  // Values set for all users count only where the user's store holds no entry.
  if (found == tLookup::kAbsent) {
    for (const auto& path : systemStorePaths()) {
      found = lookupIn(path, key, value);
      if (found != tLookup::kAbsent) break;
    }
  }
  if (found == tLookup::kFound &&
      (value.size() > CKoRegistry::kMaxValueBytes || !isStorableText(value))) {
    found = tLookup::kFailed;
  }
  if (found != tLookup::kFound) value.clear();
  return found;
}

std::string readKey(const std::string& key) {
  std::string value;
  lookupKey(key, value);
  return value;
}

// Makes folder and its missing parents, new ones with kStoreDirMode.
bool makeFolders(const std::string& folder) {
  std::string::size_type at = 0;
  while (at != std::string::npos) {
    at = folder.find('/', at + 1);
    const std::string prefix = folder.substr(0, at);
    if (::mkdir(prefix.c_str(), kStoreDirMode) != 0 && errno != EEXIST) return false;
  }
  return true;
}

bool isBusy(int rc) {
  rc &= 0xff;  // the primary code of an extended one
  return rc == SQLITE_BUSY || rc == SQLITE_LOCKED;
}

// Runs attempt again while it reports the store busy, until the deadline.
// SQLite's busy handler does not cover every lock upgrade (a new store being
// switched to WAL by several processes at once answers busy at once).
template <class Attempt>
int retryWhileBusy(Attempt attempt, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const int rc = attempt();
    if (!isBusy(rc) || std::chrono::steady_clock::now() >= deadline) return rc;
    sqlite3_sleep(kBusyRetryPauseMs);
  }
}

// Makes sure a store file stands at path, creating an empty one private to
// the user (SQLite's -wal and -shm files copy its mode) when none does. False
// when none could be made that way.
//
// The store's own file is never opened here: closing any descriptor of a file
// drops every POSIX lock this process holds on it, those of the open SQLite
// connections of other threads included. The new file is made under a
// temporary name, its descriptor closed while no connection can know it, and
// only then given the store's name, never replacing a store that another
// thread or process made first.
bool createPrivateStore(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return true;
  std::string temp = path.substr(0, path.rfind('/') + 1) + "." + kStoreFileName + "-new-XXXXXX";
  const int fd = ::mkostemp(&temp[0], O_CLOEXEC);
  if (fd < 0) return false;
  const bool isPrivate = ::fchmod(fd, kStoreFileMode) == 0;
  ::close(fd);
  bool placed = false;
  if (isPrivate) {
    // Some filesystems have no hard links; a rename that never replaces does as well.
    placed = ::link(temp.c_str(), path.c_str()) == 0 || errno == EEXIST ||
             ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0 ||
             errno == EEXIST;
  }
  ::unlink(temp.c_str());
  return placed;
}

int writeKey(const std::string& key, const std::string& value) {
  if (!isStorableText(key) || !isStorableText(value)) return -1;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(CKoRegistry::kBusyTimeoutMs);
  const std::string folder = userStoreFolder();
  if (folder.empty()) {
    logFailure("write of", "the user store", "no home folder");
    return -1;
  }
  const std::string path = folder + "/" + kStoreFileName;
  if (!makeFolders(folder)) {
    logFailure("write of", path, std::strerror(errno));
    return -1;
  }
  const bool inPlace = createPrivateStore(path);

  Connection db;
  if (db.open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX) !=
      SQLITE_OK) {
    logFailure("write of", path, db.error());
    return -1;
  }
  // Where no private file could be put in place, SQLite made it: make it
  // private by its name, before its -wal and -shm files exist.
  if (!inPlace) ::chmod(path.c_str(), kStoreFileMode);
  // WAL lets readers go on during a write; FULL syncs the log at each commit,
  // so a committed write survives a crash or power loss.
  const char* const setup[] = {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL", kCreateSql};
  for (const char* sql : setup) {
    const auto exec = [&db, sql] { return sqlite3_exec(db.get(), sql, nullptr, nullptr, nullptr); };
    if (retryWhileBusy(exec, deadline) != SQLITE_OK) {
      logFailure("write of", path, db.error());
      return -1;
    }
  }
  Statement upsert;
  const auto prepare = [&db, &upsert] { return upsert.prepare(db.get(), kUpsertSql); };
  if (retryWhileBusy(prepare, deadline) != SQLITE_OK) {
    logFailure("write of", path, db.error());
    return -1;
  }
  sqlite3_bind_text(upsert.get(), 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
  sqlite3_bind_text(upsert.get(), 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
  const auto step = [&upsert] {
    sqlite3_reset(upsert.get());
    return sqlite3_step(upsert.get());
  };
  if (retryWhileBusy(step, deadline) != SQLITE_DONE) {
    logFailure("write of", path, db.error());
    return -1;
  }
  return 0;
}

}  // namespace

std::string CKoRegistry::FindStringEntry(const std::vector<std::string>& context,
                                         const std::string& name) const {
  return readKey(buildKey(context, name));
}

int CKoRegistry::AddStringEntry(const std::vector<std::string>& context, const std::string& name,
                                const std::string& value) {
  return writeKey(buildKey(context, name), value);
}

std::string CKoRegistry::FindStringEntry(const std::string& keyPath) const {
  return readKey(keyPath);
}

int CKoRegistry::AddStringEntry(const std::string& keyPath, const std::string& value) {
  return writeKey(keyPath, value);
}

std::string CKoRegistry::FindStringEntry(const std::string& keyPath,
                                         const std::string& defaultValue, int flag) {
  std::string value;
  const tLookup found = lookupKey(keyPath, value);
  if (value.empty()) {
    value = defaultValue;
    // Only an entry known to be absent or empty is filled in: a read that
    // failed says nothing of what the store holds.
    if ((flag & 1) && found != tLookup::kFailed) writeKey(keyPath, value);
  }
  return value;
}

int CKoRegistry::AddStringEntry(const std::string& contextPath, const std::string& name,
                                const std::string& value) {
  return AddStringEntry(contextPath + "/" + name, value);
}

std::string CKoRegistry::FindStringEntry(const std::string& contextPath, const std::string& name,
                                         const std::string& defaultValue, int flag) {
  return FindStringEntry(contextPath + "/" + name, defaultValue, flag);
}

bool CKoRegistry::FindContext(const std::vector<std::string>&, bool) const {
  return false;
}

int CKoRegistry::StartVaroService() {
  return 42;
}

std::string CKoRegistry::UserStoreFolder() {
  return userStoreFolder();
}

int CKoRegistry::ListEntries(tEntries& entries) {
  entries.clear();
  std::set<std::string> keys;
  bool complete = true;
  const std::string folder = userStoreFolder();
  // Every read fails while the user's store cannot be read.
  if (!folder.empty() && !keysIn(folder + "/" + kStoreFileName, keys)) return -1;
  for (const auto& path : systemStorePaths()) complete = keysIn(path, keys) && complete;
  for (const auto& key : keys) {
    std::string value = readKey(key);
    if (!value.empty()) entries.emplace_back(key, std::move(value));
  }
  return complete ? 0 : -1;
}

std::string CKoRegistry::UserStorePath() {
  const std::string folder = userStoreFolder();
  return folder.empty() ? folder : folder + "/" + kStoreFileName;
}
