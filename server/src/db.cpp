/*
 * Reads typed values out of rows, holds the ordered schema migrations and applies them, and opens
 * a back end chosen by the URL prefix. open_db always runs migrate before returning, so callers
 * get a database at the latest schema. migrate reads the highest recorded version, runs each later
 * migration's statements in order and records each new version, all in one transaction, so a
 * thrown error rolls back every step. schema_version reads the same number without changing
 * anything.
 */
#include "db.h"

#include <cstdlib>

namespace pws {

// A null column returns a shared empty string, so null and "" look the same here; use is_null to
// tell them apart. at() throws std::out_of_range for an index past the row.
const std::string& Row::text(std::size_t i) const {
  static const std::string empty;
  const auto& c = cols.at(i);
  return c ? *c : empty;
}

// Null or empty gives 0. strtoll stops at the first character that is not a digit and gives 0 when
// there are none, so "42" gives 42 and "x" gives 0.
std::int64_t Row::integer(std::size_t i) const {
  const auto& c = cols.at(i);
  if (!c || c->empty()) return 0;
  return std::strtoll(c->c_str(), nullptr, 10);
}

namespace {

// Each entry moves the schema one version up. Never edit an entry that has
// shipped; add a new one. The SQL is common to SQLite and PostgreSQL.
const std::vector<std::vector<std::string>> kMigrations = {
    {
        R"(CREATE TABLE accounts (
             id TEXT PRIMARY KEY,
             user_handle TEXT NOT NULL UNIQUE,
             display_name TEXT NOT NULL,
             created_at BIGINT NOT NULL,
             seq BIGINT NOT NULL DEFAULT 0,
             used_bytes BIGINT NOT NULL DEFAULT 0))",
        R"(CREATE TABLE credentials (
             id TEXT PRIMARY KEY,
             account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
             public_key TEXT NOT NULL,
             alg BIGINT NOT NULL,
             sign_count BIGINT NOT NULL,
             created_at BIGINT NOT NULL))",
        R"(CREATE INDEX credentials_account ON credentials(account_id))",
        R"(CREATE TABLE flows (
             id TEXT PRIMARY KEY,
             kind TEXT NOT NULL,
             app TEXT NOT NULL,
             redirect_uri TEXT NOT NULL,
             state TEXT NOT NULL,
             code_challenge TEXT NOT NULL,
             device TEXT NOT NULL,
             challenge TEXT,
             challenge_kind TEXT,
             user_handle TEXT,
             display_name TEXT,
             expires_at BIGINT NOT NULL))",
        R"(CREATE TABLE codes (
             hash TEXT PRIMARY KEY,
             account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
             app TEXT NOT NULL,
             redirect_uri TEXT NOT NULL,
             code_challenge TEXT NOT NULL,
             device TEXT NOT NULL,
             expires_at BIGINT NOT NULL,
             used BIGINT NOT NULL DEFAULT 0))",
        R"(CREATE TABLE signins (
             id TEXT PRIMARY KEY,
             account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
             app TEXT NOT NULL,
             device TEXT NOT NULL,
             created_at BIGINT NOT NULL,
             last_used_at BIGINT NOT NULL))",
        R"(CREATE INDEX signins_account ON signins(account_id))",
        R"(CREATE TABLE refresh_tokens (
             hash TEXT PRIMARY KEY,
             signin_id TEXT NOT NULL REFERENCES signins(id) ON DELETE CASCADE,
             used BIGINT NOT NULL DEFAULT 0,
             created_at BIGINT NOT NULL))",
        R"(CREATE INDEX refresh_tokens_signin ON refresh_tokens(signin_id))",
        R"(CREATE TABLE access_tokens (
             hash TEXT PRIMARY KEY,
             signin_id TEXT NOT NULL REFERENCES signins(id) ON DELETE CASCADE,
             expires_at BIGINT NOT NULL))",
        R"(CREATE INDEX access_tokens_signin ON access_tokens(signin_id))",
        R"(CREATE TABLE web_sessions (
             hash TEXT PRIMARY KEY,
             account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
             expires_at BIGINT NOT NULL))",
        R"(CREATE INDEX web_sessions_account ON web_sessions(account_id))",
        R"(CREATE TABLE vaults (
             account_id TEXT PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,
             id TEXT NOT NULL,
             body TEXT NOT NULL,
             created_at BIGINT NOT NULL))",
        R"(CREATE TABLE records (
             account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
             app TEXT NOT NULL,
             rid TEXT NOT NULL,
             updated_at BIGINT NOT NULL,
             vid TEXT NOT NULL,
             iv TEXT NOT NULL,
             ct TEXT NOT NULL,
             seq BIGINT NOT NULL,
             size BIGINT NOT NULL,
             PRIMARY KEY (account_id, app, rid)))",
        R"(CREATE INDEX records_cursor ON records(account_id, app, seq))",
        R"(CREATE TABLE settings (
             account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
             app TEXT NOT NULL,
             data TEXT NOT NULL,
             PRIMARY KEY (account_id, app)))",
    },
    {
        // Flows are made on the first passkey request; an account-page flow
        // may be bound to one account (confirming a destructive action),
        // and a sign-up may carry an invitation.
        "ALTER TABLE flows ADD COLUMN account_id TEXT",
        "ALTER TABLE flows ADD COLUMN invite TEXT",
        R"(CREATE TABLE invites (
             hash TEXT PRIMARY KEY,
             created_at BIGINT NOT NULL,
             expires_at BIGINT NOT NULL,
             used_at BIGINT))",
        "ALTER TABLE web_sessions ADD COLUMN verified_at BIGINT NOT NULL DEFAULT 0",
        // Rotation keeps each token's successor, for the one retry of a
        // refresh whose answer was lost.
        "ALTER TABLE refresh_tokens ADD COLUMN used_at BIGINT",
        "ALTER TABLE refresh_tokens ADD COLUMN next_hash TEXT",
        "ALTER TABLE refresh_tokens ADD COLUMN grace_used BIGINT NOT NULL DEFAULT 0",
        "UPDATE refresh_tokens SET used_at = created_at WHERE used = 1",
        R"(CREATE INDEX signins_last_used ON signins(last_used_at))",
        // Settings count against the storage quota.
        R"(UPDATE accounts SET used_bytes = used_bytes + COALESCE(
             (SELECT SUM(LENGTH(data)) FROM settings WHERE settings.account_id = accounts.id), 0))",
    },
    // The live feed's generations: which start of the service last wrote
    // the account's records, and the account's sequence when it began.
    {
        "ALTER TABLE accounts ADD COLUMN feed_generation TEXT",
        "ALTER TABLE accounts ADD COLUMN feed_generation_seq BIGINT NOT NULL DEFAULT 0",
    },
};

}  // namespace

// Unlike migrate, this does not create the schema_version table, so it relies on migrate having
// run.
int schema_version(Db& db) {
  int version = 0;
  db.transaction([&](Tx& tx) {
    auto rows = tx.query("SELECT MAX(version) FROM schema_version");
    // MAX over an empty table returns one row holding NULL, which integer(0) reads as 0; the empty
    // check covers a result with no row at all.
    version = rows.empty() ? 0 : static_cast<int>(rows[0].integer(0));
  });
  return version;
}

void migrate(Db& db) {
  db.transaction([&](Tx& tx) {
    // The advisory lock is held until this transaction ends, so concurrent starts run their
    // migrations one after another.
    if (db.kind() == "postgresql") {
      // Several copies may start at once on one database.
      tx.query("SELECT pg_advisory_xact_lock(7365901)");
    }
    // On a fresh database this creates the table, and the MAX below then reads 0.
    tx.exec("CREATE TABLE IF NOT EXISTS schema_version (version BIGINT NOT NULL)");
    auto rows = tx.query("SELECT MAX(version) FROM schema_version");
    // With have 1 and three migrations, entries 1 and 2 run and versions 2 and 3 are recorded.
    std::size_t have = rows.empty() ? 0 : static_cast<std::size_t>(rows[0].integer(0));
    // A version above the known count means a later schema, which this code refuses rather than
    // touch.
    if (have > kMigrations.size())
      throw DbError("The database was made by a newer paperwick-server (schema version " +
                    std::to_string(have) + ")");
    for (std::size_t v = have; v < kMigrations.size(); ++v) {
      // Entry v brings the schema to version v + 1, and each entry gets its own schema_version
      // row.
      for (const auto& sql : kMigrations[v]) tx.exec(sql);
      tx.exec("INSERT INTO schema_version (version) VALUES ($1)",
              {static_cast<std::int64_t>(v + 1)});
    }
  });
}

std::unique_ptr<Db> open_db(const std::string& url) {
  std::unique_ptr<Db> db;
  // rfind at position 0 is a prefix test; substr(7) drops the seven characters "sqlite:", so
  // "sqlite:data/pw.db" gives "data/pw.db".
  if (url.rfind("sqlite:", 0) == 0) {
    auto path = url.substr(7);
    if (path.empty()) throw DbError("sqlite: needs a file path");
    db = open_sqlite(path);
  } else if (url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0) {
    // The PostgreSQL pool holds eight connections.
    db = open_postgres(url, 8);
  } else {
    throw DbError("Unknown database URL; use sqlite:PATH or postgresql://...");
  }
  // Migrations run on every open.
  migrate(*db);
  return db;
}

}  // namespace pws
