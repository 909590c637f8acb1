/*
 * Exercises the preferences registry from two sides: tests write and read through CKoRegistry,
 * while the sql helper opens the same SQLite files directly to see what was stored or to plant
 * rows by hand. A user store and a store for all users come from the fixture. Failures are
 * provoked with damaged files or with a second raw connection that holds an exclusive lock, and
 * log capture objects show what was logged meanwhile.
 */
#include "platform/CKoRegistry.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <utility>

#include "PlatformTestSupport.h"

namespace {

using platform_test::LogCapture;
using platform_test::PreferencesFixture;
using Context = std::vector<std::string>;

class CKoRegistryTest : public PreferencesFixture {
 protected:
  // Runs sql on the store at path (creating it) and returns the first column
  // of the first row, if any.
  static std::string sql(const std::filesystem::path& path, const std::string& statement) {
    // SQLite creates a missing file but not a missing folder, so the folder has to exist before
    // the open.
    std::filesystem::create_directories(path.parent_path());
    sqlite3* db = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db));
    sqlite3_stmt* stmt = nullptr;
    std::string result;
    EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, statement.c_str(), -1, &stmt, nullptr))
        << sqlite3_errmsg(db);
    // The single step is also what carries out an INSERT or CREATE. Those give no row, and they
    // leave the result empty, as does a NULL in the first column.
    if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0)) {
      result = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    // The statement goes first: sqlite3_close refuses a connection that still has one, and the
    // store would then stay open for the rest of the test.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return result;
  }
  // Gives the count as text, "1" for a key stored once. The key is placed between single quotes as
  // it is, so it must not contain one.
  std::string rowCount(const std::string& key) {
    return sql(userStore(), "SELECT count(*) FROM prefs WHERE key = '" + key + "'");
  }

  CKoRegistry mRegistry;
};

// Each row writes through one form and reads through another, so the two must arrive at the same
// key: "Talix/Multicast" with "Prefix" is found again as the vector Talix, Multicast with
// "Prefix".
TEST_F(CKoRegistryTest, EveryFormAddressesTheKeyItsPathNames) {
  struct Case {
    const char* what;
    std::function<int(CKoRegistry&)> write;
    std::function<std::string(CKoRegistry&)> read;
  };
  const Case cases[] = {
      {"path write, vector read",
       [](CKoRegistry& r) { return r.AddStringEntry("Discovery/Instance", "v1"); },
       [](CKoRegistry& r) { return r.FindStringEntry(Context{"Discovery"}, "Instance"); }},
      {"vector write, path read",
       [](CKoRegistry& r) { return r.AddStringEntry(Context{"TradingService"}, "IOR", "v2"); },
       [](CKoRegistry& r) { return r.FindStringEntry("TradingService/IOR", "", 0); }},
      {"context-path write, vector read",
       [](CKoRegistry& r) { return r.AddStringEntry("Talix/Multicast", "Prefix", "v3"); },
       [](CKoRegistry& r) {
         return r.FindStringEntry(Context{"Talix", "Multicast"}, "Prefix");
       }},
      {"key without separator", [](CKoRegistry& r) { return r.AddStringEntry("Plain", "v4"); },
       [](CKoRegistry& r) { return r.FindStringEntry(Context{}, "Plain"); }},
      {"empty context path gives a leading separator",
       [](CKoRegistry& r) { return r.AddStringEntry("", "Alone", "v5"); },
       [](CKoRegistry& r) { return r.FindStringEntry("/Alone", "", 0); }},
  };
  // Row n writes the value "v" followed by n, so a read that hit an entry of an earlier row would
  // show the wrong number. A row inserted in the middle needs the values after it renumbered.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++n;
    ASSERT_EQ(0, c.write(mRegistry));
    EXPECT_EQ("v" + std::to_string(n), c.read(mRegistry));
  }
  // "/Alone" and "Alone" are different entries; a key is stored as its path.
  EXPECT_EQ("", mRegistry.FindStringEntry(Context{}, "Alone"));
  // Counted in the database itself, which shows the stored spelling of the key and not merely that
  // writer and reader agree with each other.
  EXPECT_EQ("1", rowCount("Discovery/Instance"));
  EXPECT_EQ("1", rowCount("/Alone"));
}

TEST_F(CKoRegistryTest, EmptyValueReadsAsAbsentAndFlagBitZeroWritesTheDefault) {
  ASSERT_EQ(0, mRegistry.AddStringEntry("Logging/NetworkEnabled", ""));
  EXPECT_EQ("", mRegistry.FindStringEntry(Context{"Logging"}, "NetworkEnabled"));

  // Even flags leave a missing entry missing.
  for (int flag : {0, 2}) {
    // Both passes use the same missing key. Had a pass stored its default, the vector read, which
    // takes no default, would return it.
    EXPECT_EQ("dflt", mRegistry.FindStringEntry("Missing/Key", "dflt", flag));
    EXPECT_EQ("", mRegistry.FindStringEntry(Context{"Missing"}, "Key"));
  }
  // Flag 3 has bit zero set, so the default is stored as well as returned, and the vector read
  // after it finds "dflt". The entry written as "" above counts as missing here.
  EXPECT_EQ("dflt", mRegistry.FindStringEntry("Logging/NetworkEnabled", "dflt", 3));
  EXPECT_EQ("dflt", mRegistry.FindStringEntry(Context{"Logging"}, "NetworkEnabled"));
  // The form with a separate context and key stores its default too. The next read has an empty
  // default and flag 0, so its "x" can only come from the store.
  EXPECT_EQ("x", mRegistry.FindStringEntry("Talix/Multicast", "Custom", "x", 1));
  EXPECT_EQ("x", mRegistry.FindStringEntry("Talix/Multicast/Custom", "", 0));
  // A stored value wins over the default and is not rewritten.
  EXPECT_EQ("dflt", mRegistry.FindStringEntry("Logging/NetworkEnabled", "other", 1));
}

// Runs action once, on the first log line of the calling thread.
class OnFirstLogLine : public LogCapture {
 public:
  explicit OnFirstLogLine(std::function<void()> action) : mAction(std::move(action)) {}
  void log(ACE_Log_Record& record) override {
    LogCapture::log(record);
    // The exchange empties mAction before the action runs, so a log line caused by the action
    // itself, or a later one, cannot run it again.
    if (mAction) std::exchange(mAction, nullptr)();
  }

 private:
  std::function<void()> mAction;
};

// A default may be stored only when the read has established that there is no entry. Both halves
// ask for the default with bit zero set and then check that the stored value survived.
TEST_F(CKoRegistryTest, AReadThatFailedNeverWritesTheDefault) {
  // A store locked past the busy timeout (before this thread holds a read
  // connection, which would keep the lock out), released just after the read
  // gave up: the value committed meanwhile is kept.
  ASSERT_EQ(0, mRegistry.AddStringEntry("Discovery/Instance", "1"));
  sqlite3* holder = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(userStore().c_str(), &holder));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(holder,
                                    "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; "
                                    "UPDATE prefs SET value = '2' WHERE key = 'Discovery/Instance'",
                                    nullptr, nullptr, nullptr));
  {
    // The first log line marks the moment the read has failed. Committing inside that call frees
    // the store before the registry continues, so a default written after the failure would
    // succeed and replace the 2.
    OnFirstLogLine release([holder] {
      sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
      // The commit alone would not let others in: in exclusive locking mode a connection keeps its
      // lock until it closes.
      sqlite3_close(holder);
    });
    EXPECT_EQ("dflt", mRegistry.FindStringEntry("Discovery", "Instance", "dflt", 1));
    // Has to stop the test on a mismatch, because the next check indexes the first line.
    ASSERT_EQ(1u, release.lines.size());
    EXPECT_NE(std::string::npos, release.lines[0].find("read of")) << release.lines[0];
  }
  EXPECT_EQ("2", mRegistry.FindStringEntry(Context{"Discovery"}, "Instance"));

  // A value that exists but cannot be returned stays as it is.
  const std::string tooLong(CKoRegistry::kMaxValueBytes + 1, 'a');
  ASSERT_EQ(0, mRegistry.AddStringEntry("C/Long", tooLong));
  EXPECT_EQ("dflt", mRegistry.FindStringEntry("C/Long", "dflt", 1));
  // Read with the sql helper because the registry does not return a value this long. Comparing
  // inside EXPECT_TRUE keeps a failure from printing both long texts.
  EXPECT_TRUE(sql(userStore(), "SELECT value FROM prefs WHERE key = 'C/Long'") == tooLong)
      << "the long value was overwritten";
}

// The limit applies to reading: a value one byte over it is still accepted by the write, which
// returns 0, but comes back empty.
TEST_F(CKoRegistryTest, ValueLengthLimitAndTextRoundTrip) {
  // Contains UTF-8 sequences of two, three and four bytes, and serves both as a value and as part
  // of the key.
  const std::string accented = "Carte r\xC3\xA9seau \xE2\x80\x94 \xF0\x9F\x8E\x9B";
  struct Case {
    std::string value;
    std::string expected;
  };
  const Case cases[] = {
      {std::string(CKoRegistry::kMaxValueBytes, 'a'),
       std::string(CKoRegistry::kMaxValueBytes, 'a')},
      {std::string(CKoRegistry::kMaxValueBytes + 1, 'a'), ""},
      {std::string(5000, 'b'), ""},
      // 2044 ASCII bytes and a 2-byte character: 2046 bytes.
      {std::string(2044, 'c') + "\xC3\xA9", std::string(2044, 'c') + "\xC3\xA9"},
      {accented, accented},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.size());
    // Every pass overwrites the same key, so a value over the limit has to read as empty and not
    // as the value of the pass before.
    ASSERT_EQ(0, mRegistry.AddStringEntry("K/" + accented, c.value));
    EXPECT_EQ(c.expected, mRegistry.FindStringEntry(Context{"K"}, accented));
  }
}

TEST_F(CKoRegistryTest, TextThatIsNotUtf8IsRefusedAndLeavesTheStoreAlone) {
  ASSERT_EQ(0, mRegistry.AddStringEntry("Good/Key", "kept"));
  const std::string bad[] = {
      "\xFF",                  // never legal
      "a\xC3",                 // truncated sequence
      "\xC0\xAF",              // overlong "/"
      "\xED\xA0\x80",          // surrogate
      "\xF4\x90\x80\x80",      // above U+10FFFF
      std::string("a\0b", 3),  // zero byte
  };
  for (const auto& text : bad) {
    SCOPED_TRACE(testing::PrintToString(text));
    // The bad text is tried first as a value, over an entry that already exists, and then as part
    // of a key. The checks after the loop would show a value that was replaced or a row that was
    // added.
    EXPECT_EQ(-1, mRegistry.AddStringEntry("Good/Key", text));
    EXPECT_EQ(-1, mRegistry.AddStringEntry("Bad/" + text, "v"));
    EXPECT_EQ("", mRegistry.FindStringEntry(Context{"Bad"}, text));
    // Flag 1 asks for the default to be stored, but the key is refused. The caller still gets the
    // default, and the row count after the loop stays at one.
    EXPECT_EQ("dflt", mRegistry.FindStringEntry("Bad/" + text, "dflt", 1));
  }
  EXPECT_EQ("kept", mRegistry.FindStringEntry(Context{"Good"}, "Key"));
  EXPECT_EQ("1", sql(userStore(), "SELECT count(*) FROM prefs"));

  // Values put into the store by hand that are not text read as absent.
  sql(userStore(), "INSERT INTO prefs VALUES('Hand/Blob', x'41FF42')");
  // The cast changes the type and not the bytes: this row is TEXT but contains FF, which never
  // occurs in UTF-8, while the row before holds the same bytes as a BLOB.
  sql(userStore(), "INSERT INTO prefs VALUES('Hand/Bad', CAST(x'41FF42' AS TEXT))");
  sql(userStore(), "INSERT INTO prefs VALUES('Hand/Number', 7)");
  EXPECT_EQ("", mRegistry.FindStringEntry(Context{"Hand"}, "Blob"));
  EXPECT_EQ("", mRegistry.FindStringEntry(Context{"Hand"}, "Bad"));
  // SQLite hands out a number as text on request, so a 7 entered without quotes is still readable.
  EXPECT_EQ("7", mRegistry.FindStringEntry(Context{"Hand"}, "Number"));
}

TEST_F(CKoRegistryTest, StoreIsPrivateSharedSafelyAndDurable) {
  ASSERT_EQ(0, mRegistry.AddStringEntry("Discovery/Instance", "1"));
  struct stat st;
  ASSERT_EQ(0, ::stat(userStore().c_str(), &st));
  // The mask keeps the nine permission bits and drops the file type, which st_mode also holds.
  EXPECT_EQ(0600u, st.st_mode & 0777);
  ASSERT_EQ(0, ::stat(userStore().parent_path().c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
  EXPECT_EQ("wal", sql(userStore(), "PRAGMA journal_mode"));
  EXPECT_EQ("1", sql(userStore(), "SELECT value FROM prefs WHERE key = 'Discovery/Instance'"));
  // Nothing but the store and SQLite's own files is left in the folder.
  for (const auto& entry : std::filesystem::directory_iterator(userStore().parent_path()))
    EXPECT_EQ(0u, entry.path().filename().string().rfind("preferences.sqlite", 0)) << entry.path();
}

TEST_F(CKoRegistryTest, ValuesForAllUsersApplyWhereTheUserHasNoEntry) {
  // The table is made by hand here because AddStringEntry creates and fills only the user's store.
  sql(systemStore(), "CREATE TABLE prefs(key TEXT PRIMARY KEY, value TEXT)");
  sql(systemStore(), "INSERT INTO prefs VALUES('Logging/NetworkEnabled', '1'), ('A/B', 'sys')");
  EXPECT_EQ("1", mRegistry.FindStringEntry(Context{"Logging"}, "NetworkEnabled"));
  EXPECT_EQ("sys", mRegistry.FindStringEntry("A/B", "", 0));

  // The user's own entry, even an empty one, hides the value for all users.
  ASSERT_EQ(0, mRegistry.AddStringEntry("A/B", "mine"));
  ASSERT_EQ(0, mRegistry.AddStringEntry("Logging/NetworkEnabled", ""));
  EXPECT_EQ("mine", mRegistry.FindStringEntry("A/B", "", 0));
  EXPECT_EQ("", mRegistry.FindStringEntry(Context{"Logging"}, "NetworkEnabled"));
  // Writes never go to the store for all users.
  EXPECT_EQ("sys", sql(systemStore(), "SELECT value FROM prefs WHERE key = 'A/B'"));
}

TEST_F(CKoRegistryTest, BrokenStoreGivesEmptyReadsFailedWritesAndOneLogLineEach) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> breakStore;
  };
  const Case cases[] = {
      {"store is a folder",
       [](const std::filesystem::path& p) { std::filesystem::create_directories(p); }},
      {"store is corrupt",
       [](const std::filesystem::path& p) {
         std::filesystem::create_directories(p.parent_path());
         // These 8192 bytes lack the SQLite file header. Opening such a file can still succeed;
         // the error comes when its content is first read.
         std::ofstream(p) << std::string(8192, 'x');
       }},
      {"store folder is a file",
       [](const std::filesystem::path& p) {
         std::filesystem::create_directories(p.parent_path().parent_path());
         std::ofstream(p.parent_path()) << "x";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the case before left, such as a plain file in place of the folder, so that the
    // write below can build a working store again.
    std::filesystem::remove_all(mUserConfig);
    // A store read successfully before breaks under the reader's feet.
    ASSERT_EQ(0, mRegistry.AddStringEntry("Discovery/Instance", "0"));
    ASSERT_EQ("0", mRegistry.FindStringEntry("Discovery/Instance", "", 0));
    std::filesystem::remove_all(mUserConfig);
    c.breakStore(userStore());
    // Remembered so the type can be compared after the calls: a folder stays a folder, a corrupt
    // file stays a file, and where the parent is a file the path still leads to nothing.
    const auto before = std::filesystem::status(userStore()).type();
    LogCapture log;
    EXPECT_EQ("", mRegistry.FindStringEntry(Context{"Discovery"}, "Instance"));
    EXPECT_EQ("dflt", mRegistry.FindStringEntry("Discovery/Instance", "dflt", 0));
    EXPECT_EQ(-1, mRegistry.AddStringEntry("Discovery/Instance", "1"));
    ASSERT_LE(2u, log.lines.size());
    for (const auto& line : log.lines) {
      EXPECT_NE(std::string::npos, line.find("CKoRegistry")) << line;
      EXPECT_EQ('\n', line.back());
    }
    // Nothing was replaced or repaired behind the user's back.
    EXPECT_EQ(before, std::filesystem::status(userStore()).type());
  }
}

TEST_F(CKoRegistryTest, StoreLockedPastTheBusyTimeoutFailsCleanlyAndRecovers) {
  ASSERT_EQ(0, mRegistry.AddStringEntry("Discovery/Instance", "1"));
  sqlite3* holder = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(userStore().c_str(), &holder));
  // An exclusive locking mode keeps even WAL readers out.
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(holder, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;",
                                    nullptr, nullptr, nullptr));
  // Stays uncommitted, so the store is locked and changed at once, and the 2 becomes visible only
  // after the COMMIT below.
  ASSERT_EQ(SQLITE_OK,
            sqlite3_exec(holder, "UPDATE prefs SET value = '2'", nullptr, nullptr, nullptr));
  {
    LogCapture log;
    EXPECT_EQ(-1, mRegistry.AddStringEntry("Discovery/Instance", "3"));
    EXPECT_EQ("dflt", mRegistry.FindStringEntry("Discovery/Instance", "dflt", 0));
    // One line for the failed write and one for the failed read.
    EXPECT_EQ(2u, log.lines.size());
  }
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr));
  // Closing ends the lock that the locking mode holds beyond the COMMIT. The same registry object
  // then has to work again without being recreated.
  sqlite3_close(holder);
  EXPECT_EQ("2", mRegistry.FindStringEntry(Context{"Discovery"}, "Instance"));
  EXPECT_EQ(0, mRegistry.AddStringEntry("Discovery/Instance", "3"));
  EXPECT_EQ("3", mRegistry.FindStringEntry(Context{"Discovery"}, "Instance"));
}

TEST_F(CKoRegistryTest, ContextQueriesAndServiceStartDoNothing) {
  ASSERT_EQ(0, mRegistry.AddStringEntry("Discovery/Instance", "1"));
  // The answer is false although an entry lies under Discovery, so callers cannot use it to learn
  // whether a context exists.
  EXPECT_FALSE(mRegistry.FindContext(Context{"Discovery"}, false));
  EXPECT_FALSE(mRegistry.FindContext(Context{"Nowhere"}, true));
  EXPECT_EQ(42, CKoRegistry::StartVaroService());
  EXPECT_FALSE(std::filesystem::exists(mSystemConfig));
}

}  // namespace

namespace {

TEST_F(CKoRegistryTest, ListingShowsWhatReadsWouldReturn) {
  CKoRegistry::tEntries entries;
  // Having no store at all is an empty listing and not an error.
  EXPECT_EQ(0, CKoRegistry::ListEntries(entries));
  EXPECT_TRUE(entries.empty());

  sql(systemStore(), "CREATE TABLE prefs(key TEXT PRIMARY KEY, value TEXT)");
  sql(systemStore(), "INSERT INTO prefs VALUES('Sys/Only', 's'), ('B/Both', 'sys')");
  ASSERT_EQ(0, mRegistry.AddStringEntry("B/Both", "user"));
  ASSERT_EQ(0, mRegistry.AddStringEntry("A/Cleared", ""));
  ASSERT_EQ(0, mRegistry.AddStringEntry("C/Long", std::string(3000, 'x')));
  ASSERT_EQ(0, mRegistry.AddStringEntry("Discovery/Instance", "5"));
  EXPECT_EQ(0, CKoRegistry::ListEntries(entries));
  // The user's B/Both hides the one for all users. A/Cleared is left out because it is empty and
  // C/Long because its 3000 bytes are too long to be read. Entries of both stores are merged in
  // key order.
  const CKoRegistry::tEntries expected = {
      {"B/Both", "user"}, {"Discovery/Instance", "5"}, {"Sys/Only", "s"}};
  EXPECT_EQ(expected, entries);

  // The user's store becomes 4096 bytes that are no database. The listing then fails as a whole,
  // although the store for all users can still be read.
  std::filesystem::remove(userStore());
  std::ofstream(userStore()) << std::string(4096, 'x');
  LogCapture log;
  EXPECT_EQ(-1, CKoRegistry::ListEntries(entries));
  EXPECT_EQ(1u, log.lines.size());
}

}  // namespace
