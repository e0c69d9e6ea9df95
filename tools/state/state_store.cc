// SPDX-License-Identifier: Apache-2.0
// The state directory's store: SQLite, one connection, one writer.
#include "state/state_store.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <utility>

#include "common/exit_status.h"

namespace zorvcache {

namespace {

// Joined to the state directory's path. SQLite derives the names of its companion files from it,
// state.db-wal and state.db-shm, so checks and renames go over the three names together.
constexpr char kStoreName[] = "state.db";
constexpr char kLockName[] = "lock";
// How long SQLite keeps trying for a lock held by another connection before a call gives
// SQLITE_BUSY. At opening, that code means going on without a store.
constexpr int kBusyTimeoutMs = 1000;
// What a row costs on disk besides its strings (keys, integers, b-tree cells).
constexpr std::uint64_t kRowOverheadBytes = 64;

// sqlite3_close_v2 accepts a connection that still has unfinalized statements and puts off the
// real close until they are gone, so the order of destruction cannot leak the connection.
struct DatabaseCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
// Also runs on early returns, so a statement whose step failed does not outlive its scope and keep
// a lock.
struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using DatabaseHandle = std::unique_ptr<sqlite3, DatabaseCloser>;
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// Each step makes the schema of its version from the one before it.
const char* const kMigrations[] = {
    // To version 1.
    "CREATE TABLE meta(name TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE collectors(group_name TEXT NOT NULL, module_name TEXT NOT NULL,"
    " program TEXT NOT NULL, interval INTEGER NOT NULL, confirmed_digest TEXT NOT NULL,"
    " next_due INTEGER NOT NULL, waiting_digest TEXT, waiting_record TEXT,"
    " waiting_since INTEGER,"
    " PRIMARY KEY(group_name, module_name, program, interval)) WITHOUT ROWID;",
};
// Migrate indexes kMigrations by version number, so the array must hold exactly one entry for each
// version. Raising the version without adding its step stops the build here.
static_assert(std::size(kMigrations) == kStateSchemaVersion, "one migration per version");

// Writes two lowercase digits per byte, the high half first: 0xa7 gives 10 and 7, so "a7".
std::string Hex(const unsigned char* bytes, unsigned length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned i = 0; i < length; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

// Returns the digest in hex, or an empty string when OpenSSL cannot compute it. Even empty input
// has a digest of full length, so an empty result can be told from a real one.
std::string Digest(const EVP_MD* type, const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, type, nullptr) != 1) return "";
  return Hex(digest, length);
}

// UTC in a form without colons or spaces, as it becomes part of a file name in OpenDatabase as
// well as of the report line. The text takes 16 characters, well within the buffer.
std::string TimeText(std::time_t when) {
  std::tm parts{};
  gmtime_r(&when, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
  return text;
}

// Why a file in the state directory is not safe to use; empty when it is
// (or is missing).
std::string UnsafeFile(const std::string& path) {
  // lstat looks at the link itself, where stat would follow it and make the symbolic link test
  // below useless.
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) return "";
  if (S_ISLNK(status.st_mode)) return "is a symbolic link";
  if (!S_ISREG(status.st_mode)) return "is not a regular file";
  if (status.st_uid != ::geteuid()) {
    return "belongs to user " + std::to_string(status.st_uid) + ", not to this agent's";
  }
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "is writable by group or others";
  return "";
}

// Why DIR cannot be a state directory; empty when it can.
std::string UnsafeDirectory(const std::string& dir, const struct stat& status) {
  if (S_ISLNK(status.st_mode)) return "is a symbolic link";
  if (!S_ISDIR(status.st_mode)) return "is not a directory";
  if (status.st_uid != ::geteuid()) {
    return "belongs to user " + std::to_string(status.st_uid) + ", not to this agent's";
  }
  // Either write bit is enough to refuse: 0755 passes, 0775 does not, and 1777 is refused in spite
  // of its sticky bit.
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    // The mask leaves at most four octal digits, so with the terminating zero five of the eight
    // bytes are used.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    return std::string("is writable by group or others (mode ") + mode + ")";
  }
  (void)dir;
  return "";
}

// Trouble met while opening the store: what to do about it.
enum class Trouble {
  kNone,
  kSetAside,  // the file is not ours to use: rename it and make a fresh one
  kNoStore,   // the disk refuses: go on without a store
};

// Tells trouble with the disk, memory or locks from trouble with the file's content. Extended
// result codes keep the primary code in their low byte, hence the mask: SQLITE_IOERR_READ is 266,
// and 266 & 0xff is 10, SQLITE_IOERR. A code missing from this list makes Failed set the file
// aside, so adding or dropping one decides whether a store is kept in place.
bool DiskRefuses(int code) {
  switch (code & 0xff) {
    case SQLITE_READONLY:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_NOMEM:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Reads the whole file into memory and gives its SHA-256 as 64 hex digits. An empty string means
// that it could not be opened, read or hashed; an empty file still has a fingerprint.
std::string FileFingerprint(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return "";
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return "";
  return Digest(EVP_sha256(), bytes);
}

// Covers the record's "data" member alone, so two records that differ elsewhere have the same
// digest. A record object without that member is digested as JSON null. Stored digests come from
// this text form, so a change to it makes them stop matching.
std::string RecordDigest(const Json::Value& record) {
  return Digest(EVP_md5(), JsonText(record["data"], false));
}

// One connection and its statements; every call with the store's commit
// mutex held (or before the store is shared).
class StateStore::Database {
 public:
  // The outcome of Open: a database, or what went wrong and what to do.
  struct Opened {
    std::unique_ptr<Database> database;
    Trouble trouble = Trouble::kNone;
    std::string why;     // for the line
    std::string aside;   // the suffix of the name it is set aside under
    bool newer = false;  // of a newer schema: set aside, kept whole
  };

  // Checks the files, opens the connection, sets its journal mode, migrates, prepares and loads,
  // in that order, and stops at the first trouble. On success `rows` and the two bound values hold
  // what the store had; the caller compares the binding. On failure the connection is closed on
  // return, so the caller can rename the files.
  static Opened Open(const std::string& path, std::map<CollectorKey, StoredCollector>& rows,
                     std::string& bound_output, std::string& bound_key) {
    Opened opened;
    // The companion files are checked as well, since SQLite opens them by name along with the
    // database.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const std::string why = UnsafeFile(path + suffix);
      if (!why.empty()) {
        opened.trouble = Trouble::kSetAside;
        opened.why = path + suffix + " " + why;
        opened.aside = "unsafe";
        return opened;
      }
    }
    // The constructor is private, which std::make_unique could not reach.
    auto database = std::unique_ptr<Database>(new Database);
    sqlite3* raw = nullptr;
    const int opened_code =
        sqlite3_open_v2(path.c_str(), &raw,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
    // Taken over before the code is looked at: SQLite usually hands out a connection even when
    // opening fails. It must be closed, and Failed reads the error message from it.
    database->db_.reset(raw);
    if (opened_code != SQLITE_OK) return database->Failed(std::move(opened), opened_code);
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, kBusyTimeoutMs);
    std::string mode;
    int code = database->Text("PRAGMA journal_mode=WAL", mode);
    if (code != SQLITE_OK) return database->Failed(std::move(opened), code);
    if (mode != "wal") {
      opened.trouble = Trouble::kNoStore;
      opened.why = "its journal cannot be put in WAL mode (" + mode + ")";
      return opened;
    }
    // A commit reaches the WAL at once and the database at checkpoints;
    // synchronous=NORMAL syncs the WAL at checkpoints only, so a power cut
    // may lose the last commits but never damages the store.
    if ((code = database->Exec("PRAGMA synchronous=NORMAL")) != SQLITE_OK) {
      return database->Failed(std::move(opened), code);
    }
    std::string version_text;
    if ((code = database->Text("PRAGMA user_version", version_text)) != SQLITE_OK) {
      return database->Failed(std::move(opened), code);
    }
    const int version = std::atoi(version_text.c_str());
    // Checked before anything is migrated or prepared, so that a newer store is not altered by
    // statements written for an older schema.
    if (version > kStateSchemaVersion) {
      opened.trouble = Trouble::kSetAside;
      opened.why = path + " is of a newer schema (version " + version_text +
                   "; this agent knows up to " + std::to_string(kStateSchemaVersion) + ")";
      opened.aside = "newer";
      opened.newer = true;
      return opened;
    }
    // SQLite gives a new database user_version 0, but so has a database of a program that does not
    // use the number. The count of schema entries tells them apart: "0" is a new file to migrate,
    // anything else is foreign.
    if (version == 0) {
      std::string tables;
      if ((code = database->Text("SELECT count(*) FROM sqlite_master", tables)) != SQLITE_OK) {
        return database->Failed(std::move(opened), code);
      }
      if (tables != "0") {
        opened.trouble = Trouble::kSetAside;
        opened.why = path + " holds tables of another schema";
        opened.aside = "foreign";
        return opened;
      }
    }
    if ((code = database->Migrate(version)) != SQLITE_OK)
      return database->Failed(std::move(opened), code);
    // The statements name the tables, so they can be prepared only after Migrate has made them.
    if ((code = database->Prepare()) != SQLITE_OK) return database->Failed(std::move(opened), code);
    if ((code = database->Load(rows, bound_output, bound_key)) != SQLITE_OK) {
      // Load may have added rows before it met the bad one; a half-read store must not pass for a
      // whole one.
      rows.clear();
      return database->Failed(std::move(opened), code);
    }
    opened.database = std::move(database);
    return opened;
  }

  int Exec(const char* sql) { return sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr); }

  // The first column of the first row of `sql`.
  int Text(const char* sql, std::string& text) {
    sqlite3_stmt* raw = nullptr;
    int code = sqlite3_prepare_v2(db_.get(), sql, -1, &raw, nullptr);
    // Owns the statement from here on, on the failing path too, where it is null.
    const Statement statement(raw);
    if (code != SQLITE_OK) return code;
    code = sqlite3_step(raw);
    if (code == SQLITE_ROW) {
      // The pointer belongs to the statement and dies with it, so the value is copied before
      // returning. SQL NULL becomes an empty string.
      const unsigned char* value = sqlite3_column_text(raw, 0);
      text = value != nullptr ? reinterpret_cast<const char*>(value) : "";
      return SQLITE_OK;
    }
    // No row at all counts as success and leaves `text` as the caller had it.
    return code == SQLITE_DONE ? SQLITE_OK : code;
  }

  const char* Error() const { return sqlite3_errmsg(db_.get()); }

  // IMMEDIATE takes the write lock at once, so a locked or read-only database tends to show here
  // rather than after half of the changes.
  int Begin() { return Exec("BEGIN IMMEDIATE"); }
  int End() { return Exec("COMMIT"); }
  void Abandon() { Exec("ROLLBACK"); }

  // Writes the whole row, replacing one with the same key. With `waiting_on_disk` false, or with
  // no waiting record, the three waiting columns become NULL. Load turns those into empty strings
  // and 0, so a record kept in memory only is gone after a restart, while its confirmed digest and
  // due time remain.
  int Put(const CollectorKey& key, const StoredCollector& row, bool waiting_on_disk) {
    sqlite3_stmt* put = put_.get();
    sqlite3_reset(put);
    BindKey(put, key);
    sqlite3_bind_text(put, 5, row.confirmed_digest.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(put, 6, static_cast<sqlite3_int64>(row.next_due));
    if (waiting_on_disk && !row.waiting_record.empty()) {
      // SQLITE_STATIC spares a copy of the record, but SQLite then reads the caller's memory
      // during the step: `row` must stay unchanged until the step returns.
      sqlite3_bind_text(put, 7, row.waiting_digest.c_str(), -1, SQLITE_STATIC);
      // The length is passed rather than found by looking for a zero byte; Column likewise reads
      // the record back by its byte count.
      sqlite3_bind_text(put, 8, row.waiting_record.data(),
                        static_cast<int>(row.waiting_record.size()), SQLITE_STATIC);
      sqlite3_bind_int64(put, 9, row.waiting_since);
    } else {
      for (int column = 7; column <= 9; ++column) sqlite3_bind_null(put, column);
    }
    const int code = sqlite3_step(put);
    // Drops the pointers into `key` and `row`, which may be gone by the next call. sqlite3_reset
    // by itself keeps bindings.
    sqlite3_clear_bindings(put);
    sqlite3_reset(put);
    return code == SQLITE_DONE ? SQLITE_OK : code;
  }

  // Removing a key that has no row succeeds too, as the DELETE then matches nothing. This matters
  // for collectors dropped before their first commit.
  int Remove(const CollectorKey& key) {
    sqlite3_stmt* remove = remove_.get();
    sqlite3_reset(remove);
    BindKey(remove, key);
    const int code = sqlite3_step(remove);
    // A statement left unreset after its step would stay active and could keep the transaction
    // from finishing cleanly.
    sqlite3_reset(remove);
    return code == SQLITE_DONE ? SQLITE_OK : code;
  }

  int SetMeta(const std::string& name, const std::string& value) {
    sqlite3_stmt* meta = meta_.get();
    sqlite3_reset(meta);
    sqlite3_bind_text(meta, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(meta, 2, value.c_str(), -1, SQLITE_TRANSIENT);
    const int code = sqlite3_step(meta);
    sqlite3_reset(meta);
    return code == SQLITE_DONE ? SQLITE_OK : code;
  }

 private:
  Database() = default;

  // Turns a result code into one of two ways on. Codes that speak of the content, such as
  // SQLITE_CORRUPT, or SQLITE_ERROR for a missing column, set the file aside as damaged. Codes
  // that DiskRefuses knows leave it where it is and go on without a store. The rest are set aside
  // as well. Without a connection to ask, the message comes from the code.
  Opened Failed(Opened opened, int code) {
    const int primary = code & 0xff;
    opened.why = std::string(db_ ? sqlite3_errmsg(db_.get()) : sqlite3_errstr(code));
    if (primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT || primary == SQLITE_ERROR ||
        primary == SQLITE_SCHEMA || primary == SQLITE_MISMATCH || primary == SQLITE_RANGE) {
      opened.trouble = Trouble::kSetAside;
      opened.why = "it is damaged or of another schema (" + opened.why + ")";
      opened.aside = "damaged";
    } else {
      opened.trouble = DiskRefuses(code) ? Trouble::kNoStore : Trouble::kSetAside;
      if (opened.trouble == Trouble::kSetAside) opened.aside = "damaged";
      opened.why = "it cannot be opened (" + opened.why + ")";
    }
    return opened;
  }

  // Runs the missing steps and the new version number in one transaction, so a crash leaves either
  // the old schema with its old number or the new one with its new number. kMigrations[n] leads
  // from version n to n + 1: from 0, entry 0 runs and user_version becomes 1.
  int Migrate(int from) {
    if (from == kStateSchemaVersion) return SQLITE_OK;
    int code = Begin();
    if (code != SQLITE_OK) return code;
    for (int version = from; version < kStateSchemaVersion; ++version) {
      if ((code = Exec(kMigrations[version])) != SQLITE_OK) break;
    }
    if (code == SQLITE_OK) {
      code = Exec(("PRAGMA user_version=" + std::to_string(kStateSchemaVersion)).c_str());
    }
    if (code == SQLITE_OK) code = End();
    if (code != SQLITE_OK) Abandon();
    return code;
  }

  // The persistent flag tells SQLite that the statement will be kept and used many times.
  int PrepareOne(const char* sql, Statement& statement) {
    sqlite3_stmt* raw = nullptr;
    const int code =
        sqlite3_prepare_v3(db_.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
    statement.reset(raw);
    return code;
  }

  // The parameter numbers are fixed by Put, Remove and SetMeta: ?1 to ?4 are the key in BindKey's
  // order, in the insert and the delete alike. A column added here needs its binding there.
  int Prepare() {
    int code = PrepareOne(
        "INSERT OR REPLACE INTO collectors(group_name, module_name, program, interval,"
        " confirmed_digest, next_due, waiting_digest, waiting_record, waiting_since)"
        " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        put_);
    if (code == SQLITE_OK) {
      code = PrepareOne(
          "DELETE FROM collectors WHERE group_name = ?1 AND module_name = ?2 AND program = ?3"
          " AND interval = ?4",
          remove_);
    }
    if (code == SQLITE_OK) {
      code = PrepareOne("INSERT OR REPLACE INTO meta(name, value) VALUES(?1, ?2)", meta_);
    }
    return code;
  }

  // The strings are not copied, so `key` must live until the step is done. A later call binds all
  // four afresh before it steps.
  static void BindKey(sqlite3_stmt* statement, const CollectorKey& key) {
    sqlite3_bind_text(statement, 1, key.group_name.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(statement, 2, key.module_name.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(statement, 3, key.program.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(statement, 4, static_cast<sqlite3_int64>(key.interval));
  }

  static std::string Column(sqlite3_stmt* statement, int column) {
    // The text is asked for before its size, because sqlite3_column_text may convert the value and
    // sqlite3_column_bytes then counts the converted form.
    const unsigned char* text = sqlite3_column_text(statement, column);
    if (text == nullptr) return "";
    return std::string(reinterpret_cast<const char*>(text),
                       static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
  }

  // Reads every row (which also walks every page of the table, so that a
  // damaged one is found now rather than at a later write).
  int Load(std::map<CollectorKey, StoredCollector>& rows, std::string& bound_output,
           std::string& bound_key) {
    sqlite3_stmt* raw = nullptr;
    int code = sqlite3_prepare_v2(db_.get(), "SELECT name, value FROM meta", -1, &raw, nullptr);
    Statement meta(raw);
    if (code != SQLITE_OK) return code;
    while ((code = sqlite3_step(raw)) == SQLITE_ROW) {
      const std::string name = Column(raw, 0);
      // Other names, such as "last_commit", are passed over; a missing name leaves the caller's
      // value alone.
      if (name == "output") bound_output = Column(raw, 1);
      if (name == "key_fingerprint") bound_key = Column(raw, 1);
    }
    // The loop ends on anything but a row, so SQLITE_DONE has to be told from a read that broke
    // off halfway.
    if (code != SQLITE_DONE) return code;
    code = sqlite3_prepare_v2(db_.get(),
                              "SELECT group_name, module_name, program, interval,"
                              " confirmed_digest, next_due, waiting_digest, waiting_record,"
                              " waiting_since FROM collectors",
                              -1, &raw, nullptr);
    Statement select(raw);
    if (code != SQLITE_OK) return code;
    while ((code = sqlite3_step(raw)) == SQLITE_ROW) {
      CollectorKey key{Column(raw, 0), Column(raw, 1), Column(raw, 2),
                       static_cast<unsigned long>(sqlite3_column_int64(raw, 3))};
      StoredCollector row;
      row.confirmed_digest = Column(raw, 4);
      row.next_due = static_cast<unsigned long>(sqlite3_column_int64(raw, 5));
      row.waiting_digest = Column(raw, 6);
      row.waiting_record = Column(raw, 7);
      row.waiting_since = sqlite3_column_int64(raw, 8);
      rows.emplace(std::move(key), std::move(row));
    }
    return code == SQLITE_DONE ? SQLITE_OK : code;
  }

  // Members are destroyed in reverse order, so with the connection declared first the statements
  // are finalized before it is closed.
  DatabaseHandle db_;
  Statement put_;
  Statement remove_;
  Statement meta_;
};

struct StateStore::Row {
  StoredCollector stored;
  bool waiting_on_disk = false;  // false: its waiting record (if any) is in memory only
};

StateStore::StateStore(StateStoreOptions options) : options_(std::move(options)) {}

// Throws when the directory cannot be made, is refused by the checks or is held by another agent.
// Other trouble gives a store without a database, which still keeps rows in memory. From there
// Seed hands over what was loaded, NoteRun and NoteConfirmed mark changes, and Commit writes them,
// called by the thread or through CommitIfDue and Flush.
std::unique_ptr<StateStore> StateStore::Open(StateStoreOptions options) {
  // Copied because `options` is moved into the store below while the path is still needed.
  const std::string dir = options.dir;
  struct stat status;
  if (::lstat(dir.c_str(), &status) != 0) {
    // Only a missing directory is made, and only its last part: mkdir does not make parents. Mode
    // 0700 can lose bits to the umask but not gain them, so a new directory passes the check for
    // group and other writers.
    if (errno != ENOENT || ::mkdir(dir.c_str(), 0700) != 0 || ::lstat(dir.c_str(), &status) != 0) {
      throw ToolError(kExitUsage,
                      "state directory " + dir + " cannot be made: " + std::strerror(errno));
    }
  }
  const std::string unsafe = UnsafeDirectory(dir, status);
  if (!unsafe.empty()) {
    throw ToolError(kExitUsage, "state directory " + dir + " " + unsafe + "; it is not used");
  }
  auto store = std::unique_ptr<StateStore>(new StateStore(std::move(options)));
  const std::string lock_path = dir + "/" + kLockName;
  // The lock goes with the open descriptor, not with the file's existence, so a lock file left by
  // a dead agent blocks nobody. O_CLOEXEC keeps programs started by this process from inheriting
  // the descriptor and holding the lock after it.
  store->lock_fd_.reset(zorvcore::RetryOnEintr(
      [&] { return ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600); }));
  if (!store->lock_fd_.valid()) {
    store->Say("state " + dir + ": its lock " + lock_path + " cannot be made (" +
               std::strerror(errno) + "); going on without a store");
    return store;
  }
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting for the other agent
  // to end.
  if (zorvcore::RetryOnEintr([&] { return ::flock(store->lock_fd_.get(), LOCK_EX | LOCK_NB); }) !=
      0) {
    if (errno == EWOULDBLOCK) {
      throw ToolError(kExitUsage, "state directory " + dir +
                                      " is in use by another agent (it holds " + lock_path +
                                      "); two agents never share one");
    }
    store->Say("state " + dir + ": its lock cannot be taken (" + std::strerror(errno) +
               "); going on without a store");
    return store;
  }
  store->OpenDatabase();
  // Started last, once the database is in place. The raw pointer stays good because Close joins
  // the thread before the store is destroyed, and moving the unique_ptr does not move the store.
  // Without the thread, commits come from calls to CommitIfDue or Flush.
  if (store->options_.commit_thread && store->database_) {
    store->thread_ = std::thread([raw = store.get()] { raw->CommitLoop(); });
  }
  return store;
}

void StateStore::OpenDatabase() {
  const std::string path = options_.dir + "/" + kStoreName;
  // The first attempt may set an unusable file aside; the second then meets a free name and makes
  // a new store. Trouble on the second is final, so this cannot go round forever.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string bound_output, bound_key;
    loaded_.clear();
    Database::Opened opened = Database::Open(path, loaded_, bound_output, bound_key);
    if (opened.trouble == Trouble::kNone) {
      database_ = std::move(opened.database);
      const bool fresh = bound_output.empty() && bound_key.empty();
      // Confirmed digests tell what one output under one key has received, so a change of either
      // makes the old rows meaningless.
      if (!fresh && (bound_output != options_.output || bound_key != options_.key_fingerprint)) {
        const std::string what = bound_output != options_.output
                                     ? "another output (" + bound_output + ")"
                                     : std::string("another key");
        Say("state " + options_.dir + ": the store was kept for " + what +
            "; starting afresh: every collector's record is sent");
        loaded_.clear();
      }
      // With the binding unchanged and rows loaded, the transaction below is empty and just tries
      // whether the write lock can be had. If it fails, the loaded rows are dropped with the
      // database.
      if (fresh || !loaded_.empty() || bound_output != options_.output ||
          bound_key != options_.key_fingerprint) {
        // Binds the store now, so that a crash before the first commit
        // leaves no rows of the old binding under the new one.
        int code = database_->Begin();
        if (code == SQLITE_OK &&
            (bound_output != options_.output || bound_key != options_.key_fingerprint)) {
          code = database_->Exec("DELETE FROM collectors");
          if (code == SQLITE_OK) code = database_->SetMeta("output", options_.output);
          if (code == SQLITE_OK)
            code = database_->SetMeta("key_fingerprint", options_.key_fingerprint);
        }
        if (code == SQLITE_OK) code = database_->End();
        if (code != SQLITE_OK) {
          database_->Abandon();
          Say("state " + options_.dir + ": the store cannot be written (" + database_->Error() +
              "); going on without a store");
          database_.reset();
          loaded_.clear();
        }
      }
      return;
    }
    if (opened.trouble == Trouble::kNoStore || attempt == 1) {
      Say("state " + options_.dir + ": " + opened.why + "; going on without a store");
      return;
    }
    // The suffix of a companion file goes after the time, as in state.db.newer-<time>-wal, so
    // SQLite still finds the WAL of a database set aside, with the commits that had not reached
    // the main file.
    const std::string aside = path + "." + opened.aside + "-" + TimeText(std::time(nullptr));
    bool moved = true;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const std::string from = path + suffix;
      struct stat status;
      if (::lstat(from.c_str(), &status) != 0) continue;
      if (::rename(from.c_str(), (aside + suffix).c_str()) != 0) moved = false;
    }
    if (!moved) {
      Say("state " + options_.dir + ": " + opened.why + ", and it cannot be set aside (" +
          std::strerror(errno) + "); going on without a store");
      return;
    }
    Say("state " + options_.dir + ": " + opened.why + "; set aside as " + aside +
        ", starting afresh with a new store");
  }
}

StateStore::~StateStore() { Close(); }

// False from a failed commit until the next one that succeeds, as well as when there is no
// database.
bool StateStore::Usable() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return database_ != nullptr && !write_failed_said_;
}

// Makes `collectors` the set the store keeps. Rows of others are dropped from memory and queued
// for deletion. The result holds just the rows taken over from disk by this call, so on a reload a
// collector already in memory is not in it.
std::map<CollectorKey, StoredCollector> StateStore::Seed(
    const std::vector<CollectorKey>& collectors) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A later loading (a reload): the collectors it no longer has leave.
  const std::set<CollectorKey> given(collectors.begin(), collectors.end());
  for (auto row = rows_.begin(); row != rows_.end();) {
    if (given.count(row->first) != 0) {
      ++row;
      continue;
    }
    const auto id = by_id_.find(row->first.Id());
    // Neither key being less than the other means they are equal. The id's entry is erased only
    // while it names this very key; one that has passed to another key stays.
    const bool same =
        id != by_id_.end() && !(id->second < row->first) && !(row->first < id->second);
    if (same) by_id_.erase(id);
    removed_.insert(row->first);
    dirty_.erase(row->first);
    row = rows_.erase(row);
  }
  std::map<CollectorKey, StoredCollector> seeded;
  for (const CollectorKey& key : collectors) {
    by_id_[key.Id()] = key;
    const auto found = loaded_.find(key);
    if (found == loaded_.end()) continue;
    Row& row = rows_[key];
    row.stored = found->second;
    // A record that came from disk is on disk. Without this mark Commit would see a difference and
    // write the row again for nothing.
    row.waiting_on_disk = !row.stored.waiting_record.empty();
    seeded.emplace(key, found->second);
    loaded_.erase(found);
  }
  // What is left in the store belongs to collectors that are no longer configured.
  for (const auto& [key, row] : loaded_) removed_.insert(key);
  loaded_.clear();
  if (!removed_.empty()) wake_.notify_all();
  return seeded;
}

unsigned long StateStore::NextDue(const CollectorKey& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = rows_.find(key);
  return found == rows_.end() ? 0 : found->second.stored.next_due;
}

// Takes down the next due time and what the run means for the waiting record: a new record
// replaces the one waiting, clear_waiting drops it, and with neither it stays. Disk is not touched
// here; the row is only marked dirty.
void StateStore::NoteRun(const CollectorKey& key, const RunNote& note) {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool was_clean = dirty_.empty() && removed_.empty();
  by_id_[key.Id()] = key;
  // Back after a reload removed it: its row is written, not removed.
  removed_.erase(key);
  StoredCollector& stored = rows_[key].stored;
  stored.next_due = note.next_due;
  if (!note.record.empty()) {
    // Set when the collector goes from nothing waiting to something. A record that replaces a
    // waiting one keeps the older time, and Commit sorts by that time.
    if (stored.waiting_record.empty()) stored.waiting_since = std::time(nullptr);
    stored.waiting_digest = note.digest;
    stored.waiting_record = note.record;
  } else if (note.clear_waiting) {
    stored.waiting_digest.clear();
    stored.waiting_record.clear();
    stored.waiting_since = 0;
  }
  dirty_.insert(key);
  // The commit thread waits for its next commit on its own once something is
  // dirty: only the first change after a commit wakes it, not every run.
  if (was_clean) wake_.notify_all();
}

// Moves the digest of a confirmed record from waiting to confirmed, and so ends its wait. Ids
// without a collector or a row, for instance after a reload, are passed over.
void StateStore::NoteConfirmed(const std::vector<ConfirmedRecord>& records) {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool was_clean = dirty_.empty() && removed_.empty();
  for (const ConfirmedRecord& record : records) {
    const auto id = by_id_.find(record.collector);
    if (id == by_id_.end()) continue;
    const auto found = rows_.find(id->second);
    if (found == rows_.end()) continue;
    StoredCollector& stored = found->second.stored;
    // A newer record may wait already: the confirmed one is then not the
    // latest, and the newer one still waits.
    if (stored.waiting_record != record.text) continue;
    stored.confirmed_digest = std::move(stored.waiting_digest);
    stored.waiting_digest.clear();
    stored.waiting_record.clear();
    stored.waiting_since = 0;
    dirty_.insert(id->second);
  }
  if (was_clean && !dirty_.empty()) wake_.notify_all();
}

// Returns true only when a commit was made and succeeded; nothing to write and too early both give
// false.
bool StateStore::CommitIfDue(Clock::time_point now) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (dirty_.empty() && removed_.empty()) return false;
    if (commits_ > 0 && now - last_commit_ < kCommitInterval) return false;
    // Set before the mutex is let go and before the write, so the interval runs from the start of
    // an attempt and a second caller does not begin another.
    last_commit_ = now;
  }
  return Commit();
}

// Commits without regard to the interval. With nothing pending the answer is whether there is a
// database at all.
bool StateStore::Flush() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (dirty_.empty() && removed_.empty()) return database_ != nullptr;
    last_commit_ = Clock::now();
  }
  return Commit();
}

// The thread is stopped first, and what it left is written by the final Flush. A second call, as
// when the destructor follows an explicit Close, finds no thread to join.
void StateStore::Close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
    wake_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
  Flush();
}

std::uint64_t StateStore::Commits() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commits_;
}

std::size_t StateStore::WaitingCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t count = 0;
  for (const auto& [key, row] : rows_) count += !row.stored.waiting_record.empty();
  return count;
}

// Holds the mutex except while waiting or committing. After each wake the conditions are read
// again from the top, so a spurious wake does no harm and closing_ is noticed.
void StateStore::CommitLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!closing_) {
    if (dirty_.empty() && removed_.empty()) {
      wake_.wait(lock);
      continue;
    }
    const Clock::time_point due = last_commit_ + kCommitInterval;
    if (commits_ > 0 && Clock::now() < due) {
      wake_.wait_until(lock, due);
      continue;
    }
    // CommitIfDue locks the mutex itself, and a std::mutex cannot be locked twice by one thread.
    lock.unlock();
    CommitIfDue(Clock::now());
    lock.lock();
  }
}

// Works in three parts: under mutex_ it copies what has changed, without it writes the copies in
// one transaction, and under it again notes the outcome. Runs can thus be noted while the disk is
// slow. commit_mutex_ is held throughout, so one commit at a time uses the connection; it is taken
// before mutex_, and code that needs both must keep that order.
bool StateStore::Commit() {
  const std::lock_guard<std::mutex> writer(commit_mutex_);
  std::vector<std::pair<CollectorKey, StoredCollector>> puts;
  std::vector<std::pair<CollectorKey, bool>> on_disk;  // where each waiting record goes
  std::set<CollectorKey> removed;
  std::set<CollectorKey> memory_only;
  std::string cap_line;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Without a database the marks are dropped, or they would pile up with no commit to clear
    // them. The rows themselves stay in memory.
    if (database_ == nullptr) {
      dirty_.clear();
      removed_.clear();
      return false;
    }
    // The newest waiting records fit under the cap; the oldest beyond it
    // stay in memory only.
    std::uint64_t used = 0;
    std::vector<std::pair<std::int64_t, const CollectorKey*>> waiting;
    // What every row costs is counted first and is written whatever the cap; waiting records share
    // what remains. Names of 15 bytes in all and a digest of 32 make 64 + 15 + 32 = 111.
    for (const auto& [key, row] : rows_) {
      used += kRowOverheadBytes + key.group_name.size() + key.module_name.size() +
              key.program.size() + row.stored.confirmed_digest.size();
      if (!row.stored.waiting_record.empty()) waiting.emplace_back(row.stored.waiting_since, &key);
    }
    std::sort(waiting.begin(), waiting.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<CollectorId> oldest;
    // The walk goes on past a record that does not fit, so a smaller, older one may still get in.
    // With a cap of 1000, 400 used and sizes of 500, 200 and 80 from the newest on, the first
    // brings it to 900, the second would make 1100 and stays in memory, and the third makes 980.
    for (const auto& [since, key] : waiting) {
      Row& row = rows_[*key];
      const std::uint64_t size =
          row.stored.waiting_record.size() + row.stored.waiting_digest.size();
      const bool fits = used + size <= options_.max_bytes;
      if (fits) {
        used += size;
      } else {
        memory_only.insert(*key);
        oldest.push_back(key->Id());
      }
      // A record that changes sides needs its row written even when no run touched it: to clear
      // its columns when it is pushed out, or to fill them when space is free again.
      if (fits != row.waiting_on_disk) dirty_.insert(*key);
    }
    for (const CollectorKey& key : dirty_) {
      const auto found = rows_.find(key);
      // A dirty key can be without a row when a failed commit marked it again after Seed had
      // dropped the collector.
      if (found == rows_.end()) continue;
      puts.emplace_back(key, found->second.stored);
      // Grows in step with `puts`; both loops below rely on equal indexes.
      on_disk.emplace_back(key, memory_only.count(key) == 0);
    }
    removed = std::move(removed_);
    // A set that has been moved from is valid but need not be empty.
    removed_.clear();
    dirty_.clear();
    // Said once, then not again until a commit succeeds with every waiting record under the cap.
    if (!memory_only.empty() && !over_cap_said_) {
      over_cap_said_ = true;
      // Collected from the newest on, so turned round for the line.
      std::reverse(oldest.begin(), oldest.end());
      cap_line = "state " + options_.dir + ": " + std::to_string(oldest.size()) +
                 " waiting records are kept in memory only, the oldest first (" +
                 CollectorNames(oldest) + "): the store is at --state-max-bytes (" +
                 std::to_string(options_.max_bytes) + ")";
    }
  }
  if (!cap_line.empty()) Say(cap_line);
  int code = database_->Begin();
  for (std::size_t i = 0; code == SQLITE_OK && i < puts.size(); ++i) {
    code = database_->Put(puts[i].first, puts[i].second, on_disk[i].second);
  }
  for (auto it = removed.begin(); code == SQLITE_OK && it != removed.end(); ++it) {
    code = database_->Remove(*it);
  }
  // Part of the same transaction, so the time Inspect shows belongs to changes that did reach the
  // store. It is kept as seconds in decimal text.
  if (code == SQLITE_OK)
    code = database_->SetMeta("last_commit", std::to_string(std::time(nullptr)));
  if (code == SQLITE_OK) code = database_->End();
  std::string said;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (code != SQLITE_OK) {
      database_->Abandon();
      // Tried again at the next commit.
      for (const auto& [key, stored] : puts) dirty_.insert(key);
      removed_.insert(removed.begin(), removed.end());
      // One line for a whole run of failures. The same flag makes Usable false, and the next
      // commit that succeeds clears it.
      if (!write_failed_said_) {
        write_failed_said_ = true;
        said = "state " + options_.dir + ": the store cannot be written (" + database_->Error() +
               "); its changes are kept in memory and tried again every second";
      }
    } else {
      ++commits_;
      for (std::size_t i = 0; i < puts.size(); ++i) {
        // Looked up again because a reload may have dropped the row while the mutex was free.
        const auto found = rows_.find(puts[i].first);
        if (found != rows_.end()) found->second.waiting_on_disk = on_disk[i].second;
      }
      if (write_failed_said_) said = "state " + options_.dir + ": the store is written again";
      write_failed_said_ = false;
      if (memory_only.empty()) over_cap_said_ = false;
    }
  }
  // Logged after mutex_ is released, so a slow log does not hold up the noting of runs.
  if (!said.empty()) Say(said);
  return code == SQLITE_OK;
}

// Describes the store without changing its rows: it opens the database read-only and does not take
// the directory's lock, so it can run beside a working agent. healthy is set to true when there is
// no store yet or when all queries succeed.
StateReport StateStore::Inspect(const std::string& dir) {
  StateReport report;
  const std::string path = dir + "/" + kStoreName;
  struct stat status;
  if (::lstat(dir.c_str(), &status) != 0) {
    report.line =
        "state " + dir + ": " + std::strerror(errno) + " (made at the first collect or run)";
    return report;
  }
  std::string why = UnsafeDirectory(dir, status);
  if (why.empty()) why = UnsafeFile(path);
  if (!why.empty()) {
    report.line = "state " + dir + ": " + why + "; it is not used";
    return report;
  }
  if (::lstat(path.c_str(), &status) != 0) {
    report.line = "state " + dir + ": no store yet (made at the first collect or run)";
    report.healthy = true;
    return report;
  }
  sqlite3* raw = nullptr;
  int code =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr);
  // Takes the connection over even if opening failed, so that it is closed on each return below.
  const DatabaseHandle db(raw);
  std::string problem;
  std::string version, collectors, waiting, last_commit, output;
  const auto text = [&](const char* sql, std::string& value) {
    // After the first problem the later queries do nothing. That keeps the first message, and
    // keeps a connection that did not open from being used.
    if (!problem.empty()) return;
    sqlite3_stmt* statement_raw = nullptr;
    int result = sqlite3_prepare_v2(raw, sql, -1, &statement_raw, nullptr);
    const Statement statement(statement_raw);
    if (result == SQLITE_OK) result = sqlite3_step(statement_raw);
    if (result == SQLITE_ROW) {
      const unsigned char* column = sqlite3_column_text(statement_raw, 0);
      value = column != nullptr ? reinterpret_cast<const char*>(column) : "";
    } else if (result != SQLITE_DONE) {
      problem = sqlite3_errmsg(raw);
    }
  };
  if (code != SQLITE_OK) {
    problem = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(code);
  } else {
    sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  }
  text("PRAGMA user_version", version);
  if (problem.empty() && std::atoi(version.c_str()) != kStateSchemaVersion) {
    report.line = "state " + dir + ": " + path + " is of schema version " + version +
                  " (this agent knows " + std::to_string(kStateSchemaVersion) +
                  "); the next collect or run sets it aside";
    return report;
  }
  text("SELECT count(*) FROM collectors", collectors);
  // Counts records that are on disk. Those over the cap have NULL here and are missing from the
  // number.
  text("SELECT count(*) FROM collectors WHERE waiting_record IS NOT NULL", waiting);
  text("SELECT value FROM meta WHERE name = 'last_commit'", last_commit);
  text("SELECT value FROM meta WHERE name = 'output'", output);
  if (!problem.empty()) {
    report.line = "state " + dir + ": " + path + " cannot be read (" + problem +
                  "); the next collect or run sets it aside when it is damaged";
    return report;
  }
  report.healthy = true;
  report.line =
      "state " + dir + ": " + collectors + " collectors, " + waiting +
      " waiting records, last commit " +
      (last_commit.empty() ? std::string("never")
                           : TimeText(static_cast<std::time_t>(std::atoll(last_commit.c_str())))) +
      ", bound to " + (output.empty() ? std::string("no output yet") : output);
  return report;
}

void StateStore::Say(const std::string& line) const {
  // With no log function set, the line is dropped.
  if (options_.log) options_.log(line);
}

}  // namespace zorvcache
