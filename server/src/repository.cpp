/*
 * Holds the SQL for every stored piece of the service: sign-in flows, invites, accounts, passkeys,
 * one-time codes, sign-ins with their access and refresh tokens, page sessions, the encrypted
 * vault, records, settings and the live feed. Repository::transaction opens a database transaction
 * and passes the callback a Queries built over it, so every query made in one callback commits or
 * fails together. Many single-use steps, such as taking a challenge, spending an invite or
 * spending a code, are one conditional UPDATE whose affected-row count says whether this caller
 * won. Queries use $n parameters and pg_notify, so the database is PostgreSQL.
 */
#include "repository.h"

namespace pws {

namespace {

// An empty optional binds as SQL NULL. text_or_null below does the reverse when reading.
SqlValue nullable(const std::optional<std::string>& v) {
  return v ? SqlValue(*v) : SqlValue(nullptr);
}

std::optional<std::string> text_or_null(const Row& row, std::size_t i) {
  if (row.is_null(i)) return std::nullopt;
  return row.text(i);
}

}  // namespace

void Repository::transaction(const std::function<void(Queries&)>& fn) {
  // Queries is built over this transaction's Tx, so everything fn does runs inside the one
  // transaction.
  db_.transaction([&](Tx& tx) {
    Queries q(tx);
    fn(q);
  });
}

void Queries::lock_account(const std::string& account_id) { tx_.lock_account(account_id); }

// A single round trip that checks the connection answers.
void Queries::ping() { tx_.query("SELECT 1"); }

// ---- sign-in flows ----

std::optional<FlowRow> Queries::find_flow(const std::string& id, std::int64_t now) {
  // Expired flows are treated as absent. Columns are read by position in the order FlowRow
  // expects, and columns 7, 8, 12 and 13 may be NULL.
  auto rows = tx_.query(
      "SELECT id, kind, app, redirect_uri, state, code_challenge, device, challenge, "
      "challenge_kind, user_handle, display_name, expires_at, account_id, invite FROM flows "
      "WHERE id = $1 AND expires_at > $2",
      {id, now});
  if (rows.empty()) return std::nullopt;
  const auto& r = rows[0];
  return FlowRow{r.text(0),  r.text(1),     r.text(2),           r.text(3),          r.text(4),
                 r.text(5),  r.text(6),     text_or_null(r, 7),  text_or_null(r, 8), r.text(9),
                 r.text(10), r.integer(11), text_or_null(r, 12), text_or_null(r, 13)};
}

void Queries::insert_flow(const FlowRow& f) {
  // A duplicate id leaves the existing flow untouched. Nothing is returned, so the caller cannot
  // tell an insert from a no-op.
  tx_.exec(
      "INSERT INTO flows (id, kind, app, redirect_uri, state, code_challenge, device, "
      "account_id, expires_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) "
      "ON CONFLICT (id) DO NOTHING",
      {f.id, f.kind, f.app, f.redirect_uri, f.state, f.code_challenge, f.device,
       nullable(f.account_id), f.expires_at});
}

void Queries::set_create_challenge(const std::string& id, const std::string& challenge,
                                   const std::string& user_handle, const std::string& display_name,
                                   const std::optional<std::string>& invite) {
  // Replaces any earlier challenge on the flow and marks it as a creation challenge. A missing
  // invite is stored as NULL. No expiry check is made here.
  tx_.exec(
      "UPDATE flows SET challenge = $1, challenge_kind = 'create', user_handle = $2, "
      "display_name = $3, invite = $4 WHERE id = $5",
      {challenge, user_handle, display_name, nullable(invite), id});
}

void Queries::set_get_challenge(const std::string& id, const std::string& challenge) {
  tx_.exec("UPDATE flows SET challenge = $1, challenge_kind = 'get' WHERE id = $2",
           {challenge, id});
}

bool Queries::take_challenge(const std::string& id, const std::string& challenge) {
  // Compare and clear in one statement, so a challenge can be taken only once. A second call with
  // the same value finds NULL and returns false, as does a wrong value or an unknown id.
  return tx_.exec(
             "UPDATE flows SET challenge = NULL, challenge_kind = NULL WHERE id = $1 AND "
             "challenge = $2",
             {id, challenge}) == 1;
}

void Queries::delete_flow(const std::string& id) {
  tx_.exec("DELETE FROM flows WHERE id = $1", {id});
}

bool Queries::invite_open(const std::string& hash, std::int64_t now) {
  // Only checks the invite. use_invite is what actually spends it.
  return !tx_.query("SELECT 1 FROM invites WHERE hash = $1 AND used_at IS NULL AND expires_at > $2",
                    {hash, now})
              .empty();
}

bool Queries::use_invite(const std::string& hash, std::int64_t now) {
  // Spends the invite only if it is still unused and unexpired, with $1 serving as both the stamp
  // and the time of the expiry check. Exactly one row changed means this call spent it.
  return tx_.exec(
             "UPDATE invites SET used_at = $1 WHERE hash = $2 AND used_at IS NULL AND "
             "expires_at > $1",
             {now, hash}) == 1;
}

void Queries::insert_invite(const std::string& hash, std::int64_t created_at,
                            std::int64_t expires_at) {
  tx_.exec("INSERT INTO invites (hash, created_at, expires_at) VALUES ($1, $2, $3)",
           {hash, created_at, expires_at});
}

// ---- accounts and passkeys ----

void Queries::insert_account(const std::string& id, const std::string& user_handle,
                             const std::string& display_name, std::int64_t created_at) {
  tx_.exec(
      "INSERT INTO accounts (id, user_handle, display_name, created_at) VALUES ($1, $2, $3, $4)",
      {id, user_handle, display_name, created_at});
}

std::optional<std::string> Queries::display_name(const std::string& account_id) {
  auto rows = tx_.query("SELECT display_name FROM accounts WHERE id = $1", {account_id});
  if (rows.empty()) return std::nullopt;
  return rows[0].text(0);
}

void Queries::delete_account(const std::string& account_id) {
  tx_.exec("DELETE FROM accounts WHERE id = $1", {account_id});
}

bool Queries::credential_exists(const std::string& id) {
  return !tx_.query("SELECT 1 FROM credentials WHERE id = $1", {id}).empty();
}

void Queries::insert_credential(const std::string& id, const std::string& account_id,
                                const std::string& public_key, std::int64_t alg,
                                std::int64_t sign_count, std::int64_t created_at) {
  tx_.exec(
      "INSERT INTO credentials (id, account_id, public_key, alg, sign_count, created_at) "
      "VALUES ($1, $2, $3, $4, $5, $6)",
      {id, account_id, public_key, alg, sign_count, created_at});
}

std::optional<CredentialRow> Queries::find_credential(const std::string& id) {
  // The join also returns the account's user handle. A credential whose account row is gone finds
  // nothing.
  auto rows = tx_.query(
      "SELECT c.account_id, c.public_key, c.alg, c.sign_count, a.user_handle FROM credentials c "
      "JOIN accounts a ON a.id = c.account_id WHERE c.id = $1",
      {id});
  if (rows.empty()) return std::nullopt;
  const auto& r = rows[0];
  return CredentialRow{r.text(0), r.text(1), r.integer(2), r.integer(3), r.text(4)};
}

bool Queries::advance_sign_count(const std::string& id, std::int64_t count) {
  // Accepts only a strictly larger count, or 0. Example: with 5 stored, 5 returns false, 6 stores
  // 6 and returns true, and 0 stores 0 and returns true. An unknown id returns false.
  return tx_.exec(
             "UPDATE credentials SET sign_count = $1 WHERE id = $2 AND (sign_count < $1 OR $1 = "
             "0)",
             {count, id}) == 1;
}

// ---- codes, sign-ins and tokens ----

void Queries::insert_code(const std::string& hash, const CodeRow& c) {
  tx_.exec(
      "INSERT INTO codes (hash, account_id, app, redirect_uri, code_challenge, device, "
      "expires_at) VALUES ($1, $2, $3, $4, $5, $6, $7)",
      {hash, c.account_id, c.app, c.redirect_uri, c.code_challenge, c.device, c.expires_at});
}

std::optional<CodeRow> Queries::spend_code(const std::string& hash) {
  // Marks the code used and reads it in one statement, so a second spend returns nullopt. Expiry
  // is returned, not filtered, so the caller must compare expires_at itself.
  auto rows = tx_.query(
      "UPDATE codes SET used = 1 WHERE hash = $1 AND used = 0 "
      "RETURNING account_id, app, redirect_uri, code_challenge, device, expires_at",
      {hash});
  if (rows.empty()) return std::nullopt;
  const auto& r = rows[0];
  return CodeRow{r.text(0), r.text(1), r.text(2), r.text(3), r.text(4), r.integer(5)};
}

void Queries::insert_signin(const std::string& id, const std::string& account_id,
                            const std::string& app, const std::string& device, std::int64_t now) {
  // created_at and last_used_at both take $5, so a new sign-in starts as just used.
  tx_.exec(
      "INSERT INTO signins (id, account_id, app, device, created_at, last_used_at) VALUES "
      "($1, $2, $3, $4, $5, $5)",
      {id, account_id, app, device, now});
}

void Queries::touch_signin(const std::string& id, std::int64_t now) {
  tx_.exec("UPDATE signins SET last_used_at = $1 WHERE id = $2", {now, id});
}

void Queries::delete_signin(const std::string& id) {
  tx_.exec("DELETE FROM signins WHERE id = $1", {id});
}

bool Queries::delete_signin_of(const std::string& id, const std::string& account_id) {
  // The account_id condition means an id that belongs to another account deletes nothing and
  // returns false.
  return tx_.exec("DELETE FROM signins WHERE id = $1 AND account_id = $2", {id, account_id}) == 1;
}

std::vector<SigninRow> Queries::signins(const std::string& account_id) {
  std::vector<SigninRow> out;
  // Oldest sign-in first.
  for (const auto& r : tx_.query(
           "SELECT id, app, device, created_at, last_used_at FROM signins WHERE account_id = $1 "
           "ORDER BY created_at",
           {account_id}))
    out.push_back({r.text(0), r.text(1), r.text(2), r.integer(3), r.integer(4)});
  return out;
}

void Queries::insert_access_token(const std::string& hash, const std::string& signin_id,
                                  std::int64_t expires_at) {
  tx_.exec("INSERT INTO access_tokens (hash, signin_id, expires_at) VALUES ($1, $2, $3)",
           {hash, signin_id, expires_at});
}

std::optional<std::pair<std::string, std::string>> Queries::find_access(const std::string& hash,
                                                                        std::int64_t now) {
  // Returns (account_id, signin_id). A token whose sign-in row is gone finds nothing, even if the
  // token has not expired.
  auto rows = tx_.query(
      "SELECT s.account_id, s.id FROM access_tokens t JOIN signins s ON s.id = t.signin_id "
      "WHERE t.hash = $1 AND t.expires_at > $2",
      {hash, now});
  if (rows.empty()) return std::nullopt;
  return std::pair{rows[0].text(0), rows[0].text(1)};
}

void Queries::insert_refresh_token(const std::string& hash, const std::string& signin_id,
                                   std::int64_t now) {
  tx_.exec("INSERT INTO refresh_tokens (hash, signin_id, created_at) VALUES ($1, $2, $3)",
           {hash, signin_id, now});
}

std::optional<RefreshRow> Queries::find_refresh(const std::string& hash) {
  // The joined last_used_at of the sign-in comes back with the token. used and grace_used are
  // stored as integers and turned into bools.
  auto rows = tx_.query(
      "SELECT r.signin_id, s.account_id, r.used, r.used_at, r.next_hash, r.grace_used, "
      "s.last_used_at FROM refresh_tokens r JOIN signins s ON s.id = r.signin_id WHERE r.hash = $1",
      {hash});
  if (rows.empty()) return std::nullopt;
  const auto& r = rows[0];
  return RefreshRow{r.text(0),          r.text(1),         r.integer(2) != 0, r.integer(3),
                    text_or_null(r, 4), r.integer(5) != 0, r.integer(6)};
}

bool Queries::refresh_unused(const std::string& hash) {
  return !tx_.query("SELECT 1 FROM refresh_tokens WHERE hash = $1 AND used = 0", {hash}).empty();
}

void Queries::mark_refresh_used(const std::string& hash, std::int64_t now) {
  tx_.exec("UPDATE refresh_tokens SET used = 1, used_at = $1 WHERE hash = $2", {now, hash});
}

void Queries::spend_lost_refresh(const std::string& hash, std::int64_t now) {
  // Unlike mark_refresh_used, this also clears next_hash, so the token no longer points to a
  // successor.
  tx_.exec("UPDATE refresh_tokens SET used = 1, used_at = $1, next_hash = NULL WHERE hash = $2",
           {now, hash});
}

void Queries::mark_grace_used(const std::string& hash) {
  tx_.exec("UPDATE refresh_tokens SET grace_used = 1 WHERE hash = $1", {hash});
}

void Queries::set_next_refresh(const std::string& hash, const std::string& next_hash) {
  tx_.exec("UPDATE refresh_tokens SET next_hash = $1 WHERE hash = $2", {next_hash, hash});
}

// ---- page sessions ----

void Queries::insert_web_session(const std::string& hash, const std::string& account_id,
                                 std::int64_t expires_at, std::int64_t verified_at) {
  tx_.exec(
      "INSERT INTO web_sessions (hash, account_id, expires_at, verified_at) VALUES ($1, $2, $3, "
      "$4)",
      {hash, account_id, expires_at, verified_at});
}

std::optional<SessionRow> Queries::find_web_session(const std::string& hash, std::int64_t now) {
  // The join with accounts makes a session whose account is gone look absent, just like an expired
  // one.
  auto rows = tx_.query(
      "SELECT a.id, a.display_name, w.verified_at FROM web_sessions w JOIN accounts a ON a.id "
      "= w.account_id WHERE w.hash = $1 AND w.expires_at > $2",
      {hash, now});
  if (rows.empty()) return std::nullopt;
  return SessionRow{rows[0].text(0), rows[0].text(1), rows[0].integer(2)};
}

void Queries::delete_web_session(const std::string& hash) {
  tx_.exec("DELETE FROM web_sessions WHERE hash = $1", {hash});
}

// ---- vault, records, settings ----

std::optional<std::string> Queries::vault_body(const std::string& account_id) {
  auto rows = tx_.query("SELECT body FROM vaults WHERE account_id = $1", {account_id});
  if (rows.empty()) return std::nullopt;
  return rows[0].text(0);
}

std::optional<std::string> Queries::vault_id(const std::string& account_id) {
  auto rows = tx_.query("SELECT id FROM vaults WHERE account_id = $1", {account_id});
  if (rows.empty()) return std::nullopt;
  return rows[0].text(0);
}

bool Queries::insert_vault(const std::string& account_id, const std::string& id,
                           const std::string& body, std::int64_t now) {
  // Each account has at most one vault. If one already exists, its body is kept and false is
  // returned.
  return tx_.exec(
             "INSERT INTO vaults (account_id, id, body, created_at) VALUES ($1, $2, $3, $4) "
             "ON CONFLICT (account_id) DO NOTHING",
             {account_id, id, body, now}) == 1;
}

std::vector<RecordRow> Queries::records_after(const std::string& account_id, const std::string& app,
                                              std::int64_t seq, std::int64_t count) {
  // One page of changes after seq, in seq order, holding at most count rows. To read the next
  // page, pass the seq of the last row returned.
  auto rows = tx_.query(
      "SELECT rid, updated_at, vid, iv, ct, seq FROM records WHERE account_id = $1 AND app = $2 "
      "AND seq > $3 ORDER BY seq LIMIT $4",
      {account_id, app, seq, count});
  std::vector<RecordRow> out;
  out.reserve(rows.size());
  for (auto& r : rows)
    out.push_back({std::move(*r.cols[0]), r.integer(1), std::move(*r.cols[2]),
                   std::move(*r.cols[3]), std::move(*r.cols[4]), r.integer(5)});
  return out;
}

std::optional<std::pair<std::int64_t, std::int64_t>> Queries::record_meta(
    const std::string& account_id, const std::string& app, const std::string& rid) {
  // Returns (updated_at, size) without reading the ciphertext.
  auto rows = tx_.query(
      "SELECT updated_at, size FROM records WHERE account_id = $1 AND app = $2 AND rid = $3",
      {account_id, app, rid});
  if (rows.empty()) return std::nullopt;
  return std::pair{rows[0].integer(0), rows[0].integer(1)};
}

void Queries::put_record(const std::string& account_id, const std::string& app, const RecordRow& r,
                         std::int64_t size) {
  // An upsert keyed by (account_id, app, rid). An existing record has every other column replaced,
  // including seq. size comes from the argument, not from RecordRow.
  tx_.exec(
      "INSERT INTO records (account_id, app, rid, updated_at, vid, iv, ct, seq, size) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) ON CONFLICT (account_id, app, rid) DO "
      "UPDATE SET updated_at = excluded.updated_at, vid = excluded.vid, iv = excluded.iv, "
      "ct = excluded.ct, seq = excluded.seq, size = excluded.size",
      {account_id, app, r.rid, r.updated_at, r.vid, r.iv, r.ct, r.seq, size});
}

std::int64_t Queries::record_count(const std::string& account_id) {
  // Counts across every app of the account. COUNT(*) always returns one row; the empty check only
  // guards against none.
  auto rows = tx_.query("SELECT COUNT(*) FROM records WHERE account_id = $1", {account_id});
  return rows.empty() ? 0 : rows[0].integer(0);
}

std::optional<AccountUsage> Queries::usage(const std::string& account_id) {
  // seq and used_bytes are kept on the account row. set_usage writes both values together.
  auto rows = tx_.query("SELECT seq, used_bytes FROM accounts WHERE id = $1", {account_id});
  if (rows.empty()) return std::nullopt;
  return AccountUsage{rows[0].integer(0), rows[0].integer(1)};
}

void Queries::set_usage(const std::string& account_id, std::int64_t seq, std::int64_t used_bytes) {
  tx_.exec("UPDATE accounts SET seq = $1, used_bytes = $2 WHERE id = $3",
           {seq, used_bytes, account_id});
}

void Queries::set_used_bytes(const std::string& account_id, std::int64_t used_bytes) {
  tx_.exec("UPDATE accounts SET used_bytes = $1 WHERE id = $2", {used_bytes, account_id});
}

std::optional<std::string> Queries::settings(const std::string& account_id,
                                             const std::string& app) {
  auto rows =
      tx_.query("SELECT data FROM settings WHERE account_id = $1 AND app = $2", {account_id, app});
  if (rows.empty()) return std::nullopt;
  return rows[0].text(0);
}

void Queries::put_settings(const std::string& account_id, const std::string& app,
                           const std::string& data) {
  tx_.exec(
      "INSERT INTO settings (account_id, app, data) VALUES ($1, $2, $3) ON CONFLICT "
      "(account_id, app) DO UPDATE SET data = excluded.data",
      {account_id, app, data});
}

void Queries::delete_settings(const std::string& account_id, const std::string& app) {
  tx_.exec("DELETE FROM settings WHERE account_id = $1 AND app = $2", {account_id, app});
}

void Queries::reset_sync(const std::string& account_id) {
  // Deletes records, settings and the vault, and sets used_bytes to 0. The account's seq is left
  // as it is, so sequence numbers keep climbing after a reset.
  tx_.exec("DELETE FROM records WHERE account_id = $1", {account_id});
  tx_.exec("DELETE FROM settings WHERE account_id = $1", {account_id});
  tx_.exec("DELETE FROM vaults WHERE account_id = $1", {account_id});
  tx_.exec("UPDATE accounts SET used_bytes = 0 WHERE id = $1", {account_id});
}

// ---- the live feed ----

std::optional<FeedState> Queries::feed_state(const std::string& account_id) {
  // feed_generation may be NULL before any claim.
  auto rows = tx_.query(
      "SELECT seq, feed_generation, feed_generation_seq FROM accounts WHERE id = $1", {account_id});
  if (rows.empty()) return std::nullopt;
  return FeedState{rows[0].integer(0), text_or_null(rows[0], 1), rows[0].integer(2)};
}

void Queries::claim_generation(const std::string& account_id, const std::string& generation,
                               std::int64_t seq_before) {
  // Writes only when the generation differs or none is set. Example: with ("g1", 10) stored,
  // claim("g1", 12) keeps 10, while claim("g2", 12) stores ("g2", 12).
  tx_.exec(
      "UPDATE accounts SET feed_generation = $1, feed_generation_seq = $2 WHERE id = $3 AND "
      "(feed_generation IS NULL OR feed_generation <> $1)",
      {generation, seq_before, account_id});
}

void Queries::notify(const std::string& channel, const std::string& payload) {
  // pg_notify goes through query because it is a SELECT. PostgreSQL delivers the notification only
  // when the surrounding transaction commits.
  tx_.query("SELECT pg_notify($1, $2)", {channel, payload});
}

void Queries::cleanup(std::int64_t now, std::int64_t idle_before, std::int64_t used_before) {
  // Flows, codes, access tokens, page sessions and invites go once they expire at now.
  tx_.exec("DELETE FROM flows WHERE expires_at <= $1", {now});
  tx_.exec("DELETE FROM codes WHERE expires_at <= $1", {now});
  tx_.exec("DELETE FROM access_tokens WHERE expires_at <= $1", {now});
  tx_.exec("DELETE FROM web_sessions WHERE expires_at <= $1", {now});
  tx_.exec("DELETE FROM invites WHERE expires_at <= $1", {now});
  // Sign-ins go once idle since idle_before. Refresh tokens go only if used at or before
  // used_before; unused ones are not removed here by age.
  tx_.exec("DELETE FROM signins WHERE last_used_at <= $1", {idle_before});
  tx_.exec("DELETE FROM refresh_tokens WHERE used = 1 AND used_at <= $1", {used_before});
}

}  // namespace pws
