// The service's one SQL repository: every statement the service runs, with
// bound parameters, over either back end (db.h: SQLite or PostgreSQL).
// The rules above it see rows as plain structs and never SQL.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "db.h"

namespace pws {

// A sign-in flow, stored once its page asks for a passkey challenge.
struct FlowRow {
  std::string id, kind, app, redirect_uri, state, code_challenge, device;
  std::optional<std::string> challenge, challenge_kind;
  std::string user_handle, display_name;
  std::int64_t expires_at = 0;
  std::optional<std::string> account_id;  // an account page's confirmation
  std::optional<std::string> invite;      // the hash of a sign-up's invitation
};

struct CredentialRow {
  std::string account_id, public_key;
  std::int64_t alg = 0, sign_count = 0;
  std::string user_handle;  // of the account
};

struct CodeRow {
  std::string account_id, app, redirect_uri, code_challenge, device;
  std::int64_t expires_at = 0;
};

struct RefreshRow {
  std::string signin_id, account_id;
  bool used = false;
  std::int64_t used_at = 0;
  std::optional<std::string> next_hash;
  bool grace_used = false;
  std::int64_t signin_last_used_at = 0;
};

struct RecordRow {
  std::string rid;
  std::int64_t updated_at = 0;
  std::string vid, iv, ct;
  std::int64_t seq = 0;
};

struct AccountUsage {
  std::int64_t seq = 0, used_bytes = 0;
};

struct FeedState {
  std::int64_t seq = 0;
  std::optional<std::string> generation;
  std::int64_t generation_seq = 0;
};

struct SigninRow {
  std::string id, app, device;
  std::int64_t created_at = 0, last_used_at = 0;
};

struct SessionRow {
  std::string account_id, display_name;
  std::int64_t verified_at = 0;
};

// The statements of one transaction.
class Queries {
 public:
  explicit Queries(Tx& tx) : tx_(tx) {}

  // Serialises the writers of one account until the transaction ends.
  void lock_account(const std::string& account_id);
  void ping();

  // ---- sign-in flows ----
  std::optional<FlowRow> find_flow(const std::string& id, std::int64_t now);
  // Stores the flow unless one of its id is stored already.
  void insert_flow(const FlowRow& flow);
  void set_create_challenge(const std::string& id, const std::string& challenge,
                            const std::string& user_handle, const std::string& display_name,
                            const std::optional<std::string>& invite);
  void set_get_challenge(const std::string& id, const std::string& challenge);
  // Clears the flow's challenge if it is still this one; false when it was not.
  bool take_challenge(const std::string& id, const std::string& challenge);
  void delete_flow(const std::string& id);

  bool invite_open(const std::string& hash, std::int64_t now);
  // Marks an open invitation used; false when it was not open.
  bool use_invite(const std::string& hash, std::int64_t now);
  void insert_invite(const std::string& hash, std::int64_t created_at, std::int64_t expires_at);

  // ---- accounts and passkeys ----
  void insert_account(const std::string& id, const std::string& user_handle,
                      const std::string& display_name, std::int64_t created_at);
  std::optional<std::string> display_name(const std::string& account_id);
  void delete_account(const std::string& account_id);
  bool credential_exists(const std::string& id);
  void insert_credential(const std::string& id, const std::string& account_id,
                         const std::string& public_key, std::int64_t alg, std::int64_t sign_count,
                         std::int64_t created_at);
  std::optional<CredentialRow> find_credential(const std::string& id);
  // Moves the counter forward (or keeps 0); false when it would go back.
  bool advance_sign_count(const std::string& id, std::int64_t count);

  // ---- codes, sign-ins and tokens ----
  void insert_code(const std::string& hash, const CodeRow& code);
  // Marks an unused code used and returns it; nullopt when there was none.
  std::optional<CodeRow> spend_code(const std::string& hash);
  void insert_signin(const std::string& id, const std::string& account_id, const std::string& app,
                     const std::string& device, std::int64_t now);
  void touch_signin(const std::string& id, std::int64_t now);
  void delete_signin(const std::string& id);
  // Only a sign-in of this account; false when there was none.
  bool delete_signin_of(const std::string& id, const std::string& account_id);
  std::vector<SigninRow> signins(const std::string& account_id);
  void insert_access_token(const std::string& hash, const std::string& signin_id,
                           std::int64_t expires_at);
  // The account and sign-in of a live access token.
  std::optional<std::pair<std::string, std::string>> find_access(const std::string& hash,
                                                                 std::int64_t now);
  void insert_refresh_token(const std::string& hash, const std::string& signin_id,
                            std::int64_t now);
  std::optional<RefreshRow> find_refresh(const std::string& hash);
  bool refresh_unused(const std::string& hash);
  void mark_refresh_used(const std::string& hash, std::int64_t now);
  // A successor that was never received: spent, and no longer anyone's next.
  void spend_lost_refresh(const std::string& hash, std::int64_t now);
  void mark_grace_used(const std::string& hash);
  void set_next_refresh(const std::string& hash, const std::string& next_hash);

  // ---- page sessions ----
  void insert_web_session(const std::string& hash, const std::string& account_id,
                          std::int64_t expires_at, std::int64_t verified_at);
  std::optional<SessionRow> find_web_session(const std::string& hash, std::int64_t now);
  void delete_web_session(const std::string& hash);

  // ---- vault, records, settings ----
  std::optional<std::string> vault_body(const std::string& account_id);
  std::optional<std::string> vault_id(const std::string& account_id);
  // False when the account has a vault already.
  bool insert_vault(const std::string& account_id, const std::string& id, const std::string& body,
                    std::int64_t now);
  // Up to count records after the sequence number, in order.
  std::vector<RecordRow> records_after(const std::string& account_id, const std::string& app,
                                       std::int64_t seq, std::int64_t count);
  // updated_at and size of a stored record.
  std::optional<std::pair<std::int64_t, std::int64_t>> record_meta(const std::string& account_id,
                                                                   const std::string& app,
                                                                   const std::string& rid);
  void put_record(const std::string& account_id, const std::string& app, const RecordRow& record,
                  std::int64_t size);
  std::int64_t record_count(const std::string& account_id);
  std::optional<AccountUsage> usage(const std::string& account_id);
  void set_usage(const std::string& account_id, std::int64_t seq, std::int64_t used_bytes);
  void set_used_bytes(const std::string& account_id, std::int64_t used_bytes);
  std::optional<std::string> settings(const std::string& account_id, const std::string& app);
  void put_settings(const std::string& account_id, const std::string& app, const std::string& data);
  void delete_settings(const std::string& account_id, const std::string& app);
  // Records, settings and vault go; the account stays, using nothing.
  void reset_sync(const std::string& account_id);

  // ---- the live feed ----
  std::optional<FeedState> feed_state(const std::string& account_id);
  // The generation writing from here on takes the account (unless it has it).
  void claim_generation(const std::string& account_id, const std::string& generation,
                        std::int64_t seq_before);
  // PostgreSQL: tells every listening copy at commit.
  void notify(const std::string& channel, const std::string& payload);

  // Drops expired flows, codes, access tokens, sessions and invitations,
  // sign-ins unused since idle_before and used refresh tokens from before
  // used_before.
  void cleanup(std::int64_t now, std::int64_t idle_before, std::int64_t used_before);

 private:
  Tx& tx_;
};

class Repository {
 public:
  explicit Repository(Db& db) : db_(db) {}
  // Runs fn in one transaction: committed when it returns, rolled back when
  // it throws (the exception is passed on).
  void transaction(const std::function<void(Queries&)>& fn);

 private:
  Db& db_;
};

}  // namespace pws
