// SQLite back end: one connection in WAL mode, one writer at a time.
#include <sqlite3.h>

#include <filesystem>
#include <mutex>
#include <unordered_map>

#include "db.h"

namespace pws {

namespace {

class SqliteDb;

// Forwards to SqliteDb's statement cache. lock_account does nothing, because transaction already
// holds the mutex and the write lock.
class SqliteTx : public Tx {
 public:
  explicit SqliteTx(SqliteDb& db) : db_(db) {}
  Rows query(const std::string& sql, const SqlParams& params) override;
  std::int64_t exec(const std::string& sql, const SqlParams& params) override;
  void lock_account(const std::string&) override {}

 private:
  SqliteDb& db_;
};

class SqliteDb : public Db {
 public:
  // A failure to create the parent directory is not reported here; opening the file then fails
  // with its own message.
  explicit SqliteDb(const std::string& path) {
    std::error_code ec;
    auto parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    // NOMUTEX gives the connection no lock of its own; mutex_ in transaction serialises every use
    // of it.
    if (sqlite3_open_v2(path.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
      // On an allocation failure db_ can be null, so there is no message to read from it.
      std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
      sqlite3_close(db_);
      db_ = nullptr;
      throw DbError("Cannot open the database " + path + ": " + msg);
    }
    // Waits up to 5 seconds for a lock held by another process before failing with busy.
    sqlite3_busy_timeout(db_, 5000);
    run("PRAGMA journal_mode=WAL");
    run("PRAGMA synchronous=FULL");
    run("PRAGMA foreign_keys=ON");
  }
  ~SqliteDb() override {
    for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
    if (db_) sqlite3_close(db_);
  }

  // The mutex is held for the whole transaction, and BEGIN IMMEDIATE takes the write lock at the
  // start rather than at the first write. The ROLLBACK result is ignored so that the original
  // exception is the one passed on.
  void transaction(const std::function<void(Tx&)>& fn) override {
    std::lock_guard lock(mutex_);
    run("BEGIN IMMEDIATE");
    try {
      SqliteTx tx(*this);
      fn(tx);
      run("COMMIT");
    } catch (...) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  }
  std::string kind() const override { return "sqlite"; }

  // Statements are cached by their exact SQL text until the database is destroyed; a reused one is
  // reset and its bindings cleared first. Parameter i is bound to $i+1, and a parameter the
  // statement does not use is skipped. SQLITE_TRANSIENT makes SQLite copy the text.
  sqlite3_stmt* prepare(const std::string& sql, const SqlParams& params) {
    sqlite3_stmt* stmt = nullptr;
    auto it = cache_.find(sql);
    if (it != cache_.end()) {
      stmt = it->second;
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
    } else {
      if (sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()),
                             SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK)
        fail("prepare");
      cache_.emplace(sql, stmt);
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
      std::string name = "$" + std::to_string(i + 1);
      int idx = sqlite3_bind_parameter_index(stmt, name.c_str());
      if (idx == 0) continue;  // not used by this statement
      int rc = SQLITE_OK;
      const auto& p = params[i];
      if (std::holds_alternative<std::nullptr_t>(p)) {
        rc = sqlite3_bind_null(stmt, idx);
      } else if (auto* n = std::get_if<std::int64_t>(&p)) {
        rc = sqlite3_bind_int64(stmt, idx, *n);
      } else {
        const auto& s = std::get<std::string>(p);
        rc = sqlite3_bind_text(stmt, idx, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
      }
      if (rc != SQLITE_OK) fail("bind");
    }
    return stmt;
  }

  // Every column is read as text, so integers come back as decimal strings, the same as from
  // PostgreSQL. The statement is reset on success and on error, so the cached copy can run again.
  Rows step_all(sqlite3_stmt* stmt) {
    Rows rows;
    for (;;) {
      int rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) {
        sqlite3_reset(stmt);
        fail("step");
      }
      Row row;
      int n = sqlite3_column_count(stmt);
      for (int c = 0; c < n; ++c) {
        if (sqlite3_column_type(stmt, c) == SQLITE_NULL) {
          row.cols.emplace_back(std::nullopt);
        } else {
          auto* t = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
          row.cols.emplace_back(
              std::string(t, static_cast<std::size_t>(sqlite3_column_bytes(stmt, c))));
        }
      }
      rows.push_back(std::move(row));
    }
    sqlite3_reset(stmt);
    return rows;
  }

  // Counts the rows changed by the most recent statement on this connection, which exec reads just
  // after stepping.
  std::int64_t changes() { return sqlite3_changes64(db_); }

 private:
  void run(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : "unknown error";
      sqlite3_free(err);
      throw DbError(std::string("SQLite: ") + msg);
    }
  }
  [[noreturn]] void fail(const char* what) {
    throw DbError(std::string("SQLite ") + what + ": " + sqlite3_errmsg(db_));
  }

  sqlite3* db_ = nullptr;
  std::mutex mutex_;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

Rows SqliteTx::query(const std::string& sql, const SqlParams& params) {
  return db_.step_all(db_.prepare(sql, params));
}

std::int64_t SqliteTx::exec(const std::string& sql, const SqlParams& params) {
  db_.step_all(db_.prepare(sql, params));
  return db_.changes();
}

}  // namespace

std::unique_ptr<Db> open_sqlite(const std::string& path) {
  return std::make_unique<SqliteDb>(path);
}

}  // namespace pws
