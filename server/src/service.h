// The account service's rules over the storage interface: sign-in flows and
// passkeys, authorisation codes with PKCE, rotating refresh tokens, the
// vault, records with a cursor, settings, and the account page's actions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "feed.h"
#include "json_limits.h"
#include "repository.h"
#include "util.h"

namespace pws {

// Who may open an account: anyone, nobody, or whoever has an invitation
// code (made with `paperwick-server invite`).
enum class Signups { Open, Closed, Invite };

struct Config {
  std::string origin = "http://localhost:8787";  // the service's own origin
  std::string rp_id = "localhost";               // WebAuthn relying party id
  Signups signups = Signups::Open;
  // The app ids that may sign in and keep records and settings.
  std::vector<std::string> apps = {"paper-wick"};
  std::int64_t access_ttl_s = 3600;
  std::int64_t quota_bytes = 256ll * 1024 * 1024;
  std::size_t settings_limit = 16384;
  std::int64_t code_ttl_ms = 60000;
  std::int64_t flow_ttl_ms = 15 * 60000;
  std::int64_t session_ttl_ms = 60 * 60000;
  // Deleting the account or resetting sync needs a passkey check this recent.
  std::int64_t reauth_window_ms = 5 * 60000;
  // A sign-in whose refresh token has not been used for this long ends.
  std::int64_t signin_idle_ms = 90ll * 24 * 3600 * 1000;
  // A refresh token whose successor never arrived is taken once more
  // within this time of its use (the answer was lost on the way).
  std::int64_t refresh_grace_ms = 60000;
  // Used refresh tokens are kept this long to recognise a stolen copy.
  std::int64_t used_refresh_keep_ms = 14ll * 24 * 3600 * 1000;
  std::int64_t invite_ttl_ms = 7ll * 24 * 3600 * 1000;
  std::size_t max_record_ct = 1048576;
  std::size_t max_records_per_push = 100;
};

// What went wrong, in the service's own terms; the HTTP layer chooses the
// status and writes the error body.
enum class Fault {
  BadRequest,    // malformed, or against a rule of the call
  SignedOut,     // no valid sign-in (or it ended)
  Refused,       // not allowed: closed sign-ups, an invitation that is not valid
  NeedsPasskey,  // allowed only after a recent passkey check
  NotFound,
  Conflict,     // the vault exists already, or was reset meanwhile
  CursorAhead,  // the cursor counts changes the database does not hold
  TooLarge,     // over a size, count or storage limit
};

struct Failure {
  Fault kind;
  std::string message;  // shown to the user as it stands
};

// A rule's result: its answer, or a failure.
struct Reply {
  std::optional<Failure> failure;
  bool ok() const { return !failure; }
  Json body = Json::object();
  // The body already written as JSON, used instead of `body` when not empty
  // (a records page is written straight from its rows).
  std::string text;
  // A records page without a record: a waiting pull goes on waiting.
  bool no_records = false;
  // A new account-page session token for the cookie; an empty text expires
  // the cookie.
  std::optional<std::string> session;
};

Reply fail(Fault kind, std::string message);

struct Auth {
  std::string account_id;
  std::string signin_id;
};

// ---- the rules' inputs ----
// Read from a request and checked field by field (types, lengths, ranges,
// base64url) by input.h's readers before a rule runs; a rule relies on
// their form and checks only what needs the database, the clock or a
// passkey.

// POST /api/token with grant_type "authorization_code". The verifier is
// checked against the code's challenge after the code is spent.
struct CodeGrant {
  std::string code, verifier, redirect_uri, app;
};
// POST /api/token with grant_type "refresh_token".
struct RefreshGrant {
  std::string token;
};
using TokenGrant = std::variant<CodeGrant, RefreshGrant>;

// PUT /api/vault. The texts are kept as they came (base64url).
struct VaultInput {
  std::string salt;
  std::string kdf_name;
  std::int64_t iterations = 0;
  std::string check_iv, check_ct;
};

struct RecordInput {
  std::string rid, vid, iv, ct;
  std::int64_t updated_at = 0;
};

// POST /api/records/<app>, of an app this service serves.
struct RecordsPush {
  std::string app;
  std::vector<RecordInput> records;
};

// GET /api/records/<app>: a page of at most `limit` records after `since`,
// and how long a pull may wait for the next push when there is none.
struct RecordsPull {
  std::string app;
  Cursor since;
  std::int64_t limit = 50;
  int wait_s = 0;
};

// PUT /api/settings/<app>: the blob's JSON text, or nothing to clear it.
struct SettingsPut {
  std::string app;
  std::optional<std::string> data;
};

// POST /app/webauthn/register/options. The name is trimmed and at most 64
// characters; the invitation code trimmed, empty when none came.
struct SignupRequest {
  std::string flow, name, invite;
};

// POST /app/webauthn/register/verify: the browser's answer, decoded.
struct RegisterAnswer {
  std::string flow, id;
  Bytes client_data, attestation;
};

// POST /app/webauthn/login/verify: the browser's answer, decoded.
struct LoginAnswer {
  std::string flow, id;
  Bytes client_data, authenticator_data, signature;
  std::optional<std::string> user_handle;
};

struct Account {
  std::string id;
  std::string display_name;
  // When this page session last confirmed a passkey with user verification.
  std::int64_t verified_at = 0;
};

// Parameters of GET /app/authorize, checked by read_authorize.
struct AuthorizeRequest {
  std::string app, redirect_uri, state, code_challenge, code_challenge_method, device;
};

class Service {
 public:
  Service(Db& db, Config config) : repo_(db), config_(std::move(config)) {}
  const Config& config() const { return config_; }
  // With a live feed, record answers say "live", pushes wake its waiters and
  // cursors carry its generation.
  void attach_feed(Feed& feed) { feed_ = &feed; }
  Feed* feed() const { return feed_; }

  // Sign-in flows: one per page load of the sign-in or account page. The
  // returned handle goes into the page and carries what the flow needs;
  // nothing is stored until the page asks for a passkey challenge (a
  // rate-limited call), and then only under the handle's hash.
  std::string create_authorize_flow(const AuthorizeRequest& r);
  std::string create_account_flow();
  Reply register_options(const SignupRequest& in);
  Reply register_verify(const RegisterAnswer& in);
  Reply login_options(const std::string& flow);
  Reply login_verify(const LoginAnswer& in);

  Reply token(const TokenGrant& grant);
  std::optional<Auth> authenticate(const std::string& bearer);
  Reply logout(const Auth& auth);

  Reply get_vault(const Auth& auth);
  Reply put_vault(const Auth& auth, const VaultInput& in);
  Reply get_records(const Auth& auth, const RecordsPull& in);
  Reply post_records(const Auth& auth, const RecordsPush& in);
  // The app is one this service serves (read_app).
  Reply get_settings(const Auth& auth, const std::string& app);
  Reply put_settings(const Auth& auth, const SettingsPut& in);

  // The account page, behind a session cookie.
  std::optional<Account> session_account(const std::string& session);
  Json account_overview(const Account& account);
  Reply revoke_signin(const Account& account, const std::string& signin_id);
  // Both need a passkey check from the last few minutes
  // (Fault::NeedsPasskey otherwise).
  Reply reset_sync(const Account& account);
  Reply delete_account(const Account& account);
  // Ends the page session; the reply expires the cookie.
  Reply end_session(const std::string& session);

  // A one-use invitation code for signing up (with Signups::Invite).
  std::string create_invite();

  // Checks that the database answers; throws when it does not.
  void ping();
  // Drops expired flows, codes, access tokens, sessions and invitations,
  // idle sign-ins and old used refresh tokens.
  void cleanup();

 private:
  Reply run(const std::function<Reply(Queries&)>& fn);
  FlowRow load_flow(Queries& q, const std::string& handle, bool create);
  Reply finish_flow(Queries& q, const FlowRow& flow, const std::string& account_id);
  Json issue_tokens(Queries& q, const std::string& signin_id, const std::string& account_id);
  Reply code_grant(Queries& q, const CodeGrant& grant);
  Reply refresh(Queries& q, const std::string& token);
  Reply recent_passkey(const Account& account, const std::function<Reply(Queries&)>& fn);

  Repository repo_;
  Config config_;
  Feed* feed_ = nullptr;
};

}  // namespace pws
