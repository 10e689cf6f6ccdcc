#include "service.h"

#include "util.h"
#include "webauthn.h"

namespace pws {

namespace {

struct Abort {
  Reply reply;
};

[[noreturn]] void abort_with(int status, std::string text) {
  throw Abort{error_reply(status, std::move(text))};
}

bool is_integer(const Json& v) { return v.is_number_integer() || v.is_number_unsigned(); }

std::int64_t int_of(const Json& v) {
  if (v.is_number_unsigned()) return static_cast<std::int64_t>(v.get<std::uint64_t>());
  return v.get<std::int64_t>();
}

const std::string* string_member(const Json& obj, const char* key, std::size_t max_len) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  const auto& s = it->get_ref<const std::string&>();
  if (s.size() > max_len) return nullptr;
  return &s;
}

void require_object(const Json& body, std::initializer_list<std::string_view> keys) {
  if (!body.is_object()) abort_with(400, "The body must be a JSON object");
  std::string unknown;
  if (!only_keys(body, keys, unknown)) abort_with(400, "Unknown field \"" + unknown + "\"");
}

bool printable_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x21 || c > 0x7e) return false;
  return true;
}

bool has_control(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// PKCE code verifiers (RFC 7636): 43 to 128 unreserved characters.
bool valid_verifier(std::string_view v) {
  if (v.size() < 43 || v.size() > 128) return false;
  for (char c : v) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_' || c == '~';
    if (!ok) return false;
  }
  return true;
}

std::optional<Bytes> b64_member(const Json& obj, const char* key, std::size_t max_chars) {
  auto* s = string_member(obj, key, max_chars);
  if (!s) return std::nullopt;
  return base64url_decode(*s);
}

constexpr const char* kFlowColumns =
    "kind, app, redirect_uri, state, code_challenge, device, challenge, challenge_kind, "
    "user_handle, display_name, expires_at, id, account_id, invite";
enum FlowColumn {
  kKind,
  kApp,
  kRedirect,
  kState,
  kCodeChallenge,
  kDevice,
  kChallenge,
  kChallengeKind,
  kUserHandle,
  kDisplayName,
  kExpires,
  kId,
  kBoundAccount,
  kInvite
};

const char* const kFlowExpired = "This sign-in page has expired. Reload it and try again.";

// Takes the flow's outstanding challenge; each challenge answers once, and
// is spent by the attempt whatever its outcome.
std::string take_challenge(Tx& tx, const Row& flow, const char* kind) {
  if (flow.is_null(kChallenge) || flow.text(kChallengeKind) != kind)
    abort_with(400, "No passkey request is waiting. Try again.");
  auto changed = tx.exec(
      "UPDATE flows SET challenge = NULL, challenge_kind = NULL WHERE id = $1 AND challenge = $2",
      {flow.text(kId), flow.text(kChallenge)});
  if (changed != 1) abort_with(400, "No passkey request is waiting. Try again.");
  return flow.text(kChallenge);
}

// What a page's flow handle says: base64url of a small JSON object with a
// fresh random nonce, the flow's kind and, for an app's sign-in, the
// request's parameters. The handle is as secret as a stored flow id was;
// its parameters are the page's own, so nothing in it needs a signature.
struct FlowTicket {
  std::string kind;  // "authorize" or "account"
  std::int64_t issued_at = 0;
  AuthorizeRequest request;
  std::string account_id;  // an account page's confirmation flow
};

std::string encode_ticket(const Json& j) { return base64url_encode(j.dump()); }

std::optional<FlowTicket> decode_ticket(std::string_view handle) {
  if (handle.size() > 4096) return std::nullopt;
  auto bytes = base64url_decode(handle);
  if (!bytes) return std::nullopt;
  auto parsed =
      parse_json(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  const Json& j = parsed.value;
  if (!parsed.ok || !j.is_object()) return std::nullopt;
  auto* nonce = string_member(j, "n", 64);
  auto* kind = string_member(j, "k", 16);
  if (!nonce || nonce->size() != 43 || !is_base64url(*nonce) || !kind) return std::nullopt;
  FlowTicket t;
  t.kind = *kind;
  auto at = j.find("t");
  if (at == j.end() || !is_integer(*at)) return std::nullopt;
  t.issued_at = int_of(*at);
  // A page is never from the future (a minute of clock skew between copies).
  if (t.issued_at < 0 || t.issued_at > now_ms() + 60000) return std::nullopt;
  if (t.kind == "authorize") {
    std::pair<const char*, std::string*> fields[] = {{"app", &t.request.app},
                                                     {"redirect_uri", &t.request.redirect_uri},
                                                     {"state", &t.request.state},
                                                     {"code_challenge", &t.request.code_challenge},
                                                     {"device", &t.request.device}};
    for (auto& [key, dest] : fields) {
      auto* v = string_member(j, key, 1024);
      if (!v) return std::nullopt;
      *dest = *v;
    }
    t.request.code_challenge_method = "S256";
  } else if (t.kind == "account") {
    if (auto* acc = string_member(j, "acc", 64)) t.account_id = *acc;
  } else {
    return std::nullopt;
  }
  return t;
}

std::string trimmed_device(const std::string& device) {
  std::string d = utf8_prefix(device, 80);
  return d.empty() ? "Unknown computer" : d;
}

}  // namespace

// A cursor past what the database holds: it was restored from an older
// copy, and the computer must send what it has again.
static Reply cursor_ahead_reply() {
  auto r = error_reply(410,
                       "The sync service no longer has the changes this computer received last; "
                       "it may have been restored from a backup.");
  r.body["code"] = "cursor-ahead";
  return r;
}

Reply error_reply(int status, std::string text) {
  Reply r;
  r.status = status;
  r.body = Json{{"error", std::move(text)}};
  return r;
}

bool valid_app_id(std::string_view app) {
  if (app.empty() || app.size() > 64) return false;
  for (std::size_t i = 0; i < app.size(); ++i) {
    char c = app[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              (i > 0 && (c == '-' || c == '_' || c == '.'));
    if (!ok) return false;
  }
  return true;
}

bool valid_redirect_uri(std::string_view uri) {
  constexpr std::string_view prefix = "http://127.0.0.1:";
  constexpr std::string_view suffix = "/callback";
  if (uri.size() <= prefix.size() + suffix.size()) return false;
  if (uri.substr(0, prefix.size()) != prefix) return false;
  if (uri.substr(uri.size() - suffix.size()) != suffix) return false;
  auto port = uri.substr(prefix.size(), uri.size() - prefix.size() - suffix.size());
  if (port.size() > 5 || !all_digits(port) || port[0] == '0') return false;
  return std::stoi(std::string(port)) <= 65535;
}

std::string check_authorize(const AuthorizeRequest& r) {
  if (!valid_app_id(r.app)) return "The app asking to sign in is not known.";
  if (!valid_redirect_uri(r.redirect_uri))
    return "The app asked to be sent back to an address that is not on this computer "
           "(http://127.0.0.1:PORT/callback). Nothing was sent.";
  if (r.state.empty() || r.state.size() > 512 || !printable_ascii(r.state))
    return "The sign-in request is incomplete (state).";
  if (r.code_challenge_method != "S256") return "The sign-in request must use PKCE with S256.";
  if (r.code_challenge.size() != 43 || !is_base64url(r.code_challenge))
    return "The sign-in request is incomplete (code challenge).";
  if (r.device.size() > 400 || !valid_utf8(r.device) || has_control(r.device))
    return "The computer's name in the sign-in request is not readable.";
  return {};
}

bool Service::app_allowed(std::string_view app) const {
  for (const auto& a : config_.apps)
    if (a == app) return true;
  return false;
}

std::string Service::check_authorize(const AuthorizeRequest& r) const {
  auto reason = pws::check_authorize(r);
  if (reason.empty() && !app_allowed(r.app)) return "The app asking to sign in is not known.";
  return reason;
}

Reply Service::run(const std::function<Reply(Tx&)>& fn) {
  Reply out;
  try {
    db_.transaction([&](Tx& tx) { out = fn(tx); });
  } catch (const Abort& a) {
    return a.reply;
  }
  return out;
}

// ---- sign-in flows ----

std::string Service::create_authorize_flow(const AuthorizeRequest& r) {
  return encode_ticket({{"n", new_token()},
                        {"t", now_ms()},
                        {"k", "authorize"},
                        {"app", r.app},
                        {"redirect_uri", r.redirect_uri},
                        {"state", r.state},
                        {"code_challenge", r.code_challenge},
                        {"device", trimmed_device(r.device)}});
}

std::string Service::create_account_flow() {
  return encode_ticket({{"n", new_token()}, {"t", now_ms()}, {"k", "account"}});
}

// The flow behind a page's handle. With `create` (the options calls, which
// are rate-limited), a page's first passkey request stores the flow.
Row Service::load_flow(Tx& tx, const std::string& handle, bool create) {
  auto ticket = decode_ticket(handle);
  // A page is good for the flow's lifetime from when it was shown; the
  // account page's confirmations for as long as its session.
  auto ttl = ticket && !ticket->account_id.empty() ? config_.session_ttl_ms : config_.flow_ttl_ms;
  auto expires = ticket ? ticket->issued_at + ttl : 0;
  if (!ticket || expires <= now_ms()) abort_with(400, kFlowExpired);
  if (ticket->kind == "authorize" && !check_authorize(ticket->request).empty())
    abort_with(400, kFlowExpired);
  auto id = token_hash(handle);
  auto select =
      std::string("SELECT ") + kFlowColumns + " FROM flows WHERE id = $1 AND expires_at > $2";
  auto rows = tx.query(select, {id, now_ms()});
  if (rows.empty() && create) {
    const auto& r = ticket->request;
    tx.exec(
        "INSERT INTO flows (id, kind, app, redirect_uri, state, code_challenge, device, "
        "account_id, expires_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) "
        "ON CONFLICT (id) DO NOTHING",
        {id, ticket->kind, r.app, r.redirect_uri, r.state, r.code_challenge,
         ticket->kind == "authorize" ? trimmed_device(r.device) : std::string(),
         ticket->account_id.empty() ? SqlValue(nullptr) : SqlValue(ticket->account_id), expires});
    rows = tx.query(select, {id, now_ms()});
  }
  if (rows.empty()) abort_with(400, kFlowExpired);
  return rows[0];
}

Reply Service::register_options(const std::string& handle, const Json& body) {
  return run([&](Tx& tx) {
    require_object(body, {"flow", "name", "invite"});
    if (config_.signups == Signups::Closed)
      abort_with(403, "This server does not take new accounts.");
    auto* name_p = string_member(body, "name", 256);
    if (!name_p) abort_with(400, "Enter a name for your account.");
    std::string name = *name_p;
    while (!name.empty() && name.front() == ' ') name.erase(0, 1);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    if (name.empty() || !valid_utf8(name) || has_control(name))
      abort_with(400, "Enter a name for your account.");
    name = utf8_prefix(name, 64);
    SqlValue invite = nullptr;
    if (config_.signups == Signups::Invite) {
      auto* code = string_member(body, "invite", 128);
      std::string text = code ? *code : "";
      while (!text.empty() && text.front() == ' ') text.erase(0, 1);
      while (!text.empty() && text.back() == ' ') text.pop_back();
      if (text.empty()) abort_with(403, "Enter your invitation code.");
      auto hash = token_hash(text);
      if (tx.query("SELECT 1 FROM invites WHERE hash = $1 AND used_at IS NULL AND expires_at > $2",
                   {hash, now_ms()})
              .empty())
        abort_with(403, "This invitation code is not valid, or it was used already.");
      invite = hash;
    }
    auto flow = load_flow(tx, handle, true);
    if (!flow.is_null(kBoundAccount)) abort_with(400, "Confirm with the passkey of this account.");
    auto challenge = base64url_encode(random_bytes(32));
    auto user_handle = base64url_encode(random_bytes(16));
    tx.exec(
        "UPDATE flows SET challenge = $1, challenge_kind = 'create', user_handle = $2, "
        "display_name = $3, invite = $4 WHERE id = $5",
        {challenge, user_handle, name, invite, flow.text(kId)});
    Reply r;
    r.body = {
        {"publicKey",
         {{"rp", {{"id", config_.rp_id}, {"name", "Paperwick sync"}}},
          {"user", {{"id", user_handle}, {"name", name}, {"displayName", name}}},
          {"challenge", challenge},
          {"pubKeyCredParams", Json::array({{{"type", "public-key"}, {"alg", webauthn::kEs256}},
                                            {{"type", "public-key"}, {"alg", webauthn::kRs256}}})},
          {"timeout", 120000},
          {"attestation", "none"},
          {"authenticatorSelection",
           {{"residentKey", "required"},
            {"requireResidentKey", true},
            {"userVerification", "required"}}}}}};
    return r;
  });
}

// The passkey checks (parsing and signatures) run between two short
// transactions: the first spends the challenge and commits, so a failed
// attempt cannot be retried with it, and no database lock is held while
// the browser's answer is examined.
Reply Service::register_verify(const std::string& handle, const Json& body) {
  Row flow;
  std::string challenge;
  std::optional<Bytes> cdj, att;
  const std::string* id = nullptr;
  auto first = run([&](Tx& tx) {
    require_object(body, {"flow", "id", "clientDataJSON", "attestationObject"});
    id = string_member(body, "id", 2048);
    cdj = b64_member(body, "clientDataJSON", 8192);
    att = b64_member(body, "attestationObject", 32768);
    if (!id || !cdj || !att) abort_with(400, "The browser's answer is malformed");
    flow = load_flow(tx, handle, false);
    challenge = take_challenge(tx, flow, "create");
    return Reply{};
  });
  if (first.status != 200) return first;
  auto reg = webauthn::verify_registration(*cdj, *att, {challenge, config_.origin, config_.rp_id});
  if (!reg.ok) return error_reply(400, reg.error);
  if (reg.credential_id != *id) return error_reply(400, "The browser's answer is inconsistent");
  return run([&](Tx& tx) {
    if (!tx.query("SELECT 1 FROM credentials WHERE id = $1", {reg.credential_id}).empty())
      abort_with(400, "This passkey is already registered");
    auto now = now_ms();
    if (!flow.is_null(kInvite) &&
        tx.exec("UPDATE invites SET used_at = $1 WHERE hash = $2 AND used_at IS NULL AND "
                "expires_at > $1",
                {now, flow.text(kInvite)}) != 1)
      abort_with(403, "This invitation code is not valid, or it was used already.");
    auto account_id = new_id();
    tx.exec(
        "INSERT INTO accounts (id, user_handle, display_name, created_at) VALUES ($1, $2, $3, "
        "$4)",
        {account_id, flow.text(kUserHandle), flow.text(kDisplayName), now});
    tx.exec(
        "INSERT INTO credentials (id, account_id, public_key, alg, sign_count, created_at) "
        "VALUES ($1, $2, $3, $4, $5, $6)",
        {reg.credential_id, account_id, reg.public_key, std::int64_t{reg.alg},
         std::int64_t{reg.sign_count}, now});
    return finish_flow(tx, flow, account_id);
  });
}

Reply Service::login_options(const std::string& handle, const Json& body) {
  return run([&](Tx& tx) {
    require_object(body, {"flow"});
    auto flow = load_flow(tx, handle, true);
    auto challenge = base64url_encode(random_bytes(32));
    tx.exec("UPDATE flows SET challenge = $1, challenge_kind = 'get' WHERE id = $2",
            {challenge, flow.text(kId)});
    Reply r;
    r.body = {{"publicKey",
               {{"rpId", config_.rp_id},
                {"challenge", challenge},
                {"timeout", 120000},
                {"userVerification", "required"},
                {"allowCredentials", Json::array()}}}};
    return r;
  });
}

Reply Service::login_verify(const std::string& handle, const Json& body) {
  Row flow;
  std::string challenge;
  std::optional<Bytes> cdj, ad, sig;
  const std::string* id = nullptr;
  Rows cred;
  auto first = run([&](Tx& tx) {
    require_object(
        body, {"flow", "id", "clientDataJSON", "authenticatorData", "signature", "userHandle"});
    id = string_member(body, "id", 2048);
    cdj = b64_member(body, "clientDataJSON", 8192);
    ad = b64_member(body, "authenticatorData", 8192);
    sig = b64_member(body, "signature", 2048);
    if (!id || !cdj || !ad || !sig) abort_with(400, "The browser's answer is malformed");
    flow = load_flow(tx, handle, false);
    challenge = take_challenge(tx, flow, "get");
    cred = tx.query(
        "SELECT c.account_id, c.public_key, c.alg, c.sign_count, a.user_handle FROM credentials c "
        "JOIN accounts a ON a.id = c.account_id WHERE c.id = $1",
        {*id});
    return Reply{};
  });
  if (first.status != 200) return first;
  if (cred.empty())
    return error_reply(400, "This passkey has no account here. Create an account instead.");
  if (body.contains("userHandle") && !body["userHandle"].is_null()) {
    auto* uh = string_member(body, "userHandle", 256);
    if (!uh || *uh != cred[0].text(4))
      return error_reply(400, "The passkey belongs to another account");
  }
  if (!flow.is_null(kBoundAccount) && flow.text(kBoundAccount) != cred[0].text(0))
    return error_reply(400,
                       "This passkey belongs to another account. Use the passkey of this account.");
  auto stored_count = cred[0].integer(3);
  auto result = webauthn::verify_assertion(
      *cdj, *ad, *sig, {challenge, config_.origin, config_.rp_id}, cred[0].text(1),
      static_cast<int>(cred[0].integer(2)), static_cast<std::uint32_t>(stored_count));
  if (!result.ok) return error_reply(400, result.error);
  return run([&](Tx& tx) {
    // The counter moves only forward, also against a sign-in that checked
    // the same passkey meanwhile; a deleted account's passkey finds no row.
    std::int64_t count = result.sign_count;
    if (tx.exec("UPDATE credentials SET sign_count = $1 WHERE id = $2 AND (sign_count < $1 OR "
                "$1 = 0)",
                {count, *id}) != 1)
      abort_with(400, "This passkey could not be used. Try again.");
    return finish_flow(tx, flow, cred[0].text(0));
  });
}

Reply Service::finish_flow(Tx& tx, const Row& flow, const std::string& account_id) {
  tx.exec("DELETE FROM flows WHERE id = $1", {flow.text(kId)});
  Reply r;
  if (flow.text(kKind) == "authorize") {
    auto code = new_token();
    tx.exec(
        "INSERT INTO codes (hash, account_id, app, redirect_uri, code_challenge, device, "
        "expires_at) VALUES ($1, $2, $3, $4, $5, $6, $7)",
        {token_hash(code), account_id, flow.text(kApp), flow.text(kRedirect),
         flow.text(kCodeChallenge), flow.text(kDevice), now_ms() + config_.code_ttl_ms});
    r.body = {{"redirect", flow.text(kRedirect) + "?code=" + form_encode(code) +
                               "&state=" + form_encode(flow.text(kState))}};
  } else {
    auto session = new_token();
    // Every passkey check here has user verification, so the session may
    // confirm a destructive action for the next few minutes.
    auto now = now_ms();
    tx.exec(
        "INSERT INTO web_sessions (hash, account_id, expires_at, verified_at) VALUES ($1, $2, $3, "
        "$4)",
        {token_hash(session), account_id, now + config_.session_ttl_ms, now});
    r.body = {{"redirect", "/"}};
    r.session = session;
  }
  return r;
}

// ---- tokens ----

Json Service::issue_tokens(Tx& tx, const std::string& signin_id, const std::string& account_id) {
  auto access = new_token();
  auto refresh = new_token();
  auto now = now_ms();
  tx.exec("INSERT INTO access_tokens (hash, signin_id, expires_at) VALUES ($1, $2, $3)",
          {token_hash(access), signin_id, now + config_.access_ttl_s * 1000});
  tx.exec("INSERT INTO refresh_tokens (hash, signin_id, created_at) VALUES ($1, $2, $3)",
          {token_hash(refresh), signin_id, now});
  tx.exec("UPDATE signins SET last_used_at = $1 WHERE id = $2", {now, signin_id});
  auto user = tx.query("SELECT display_name FROM accounts WHERE id = $1", {account_id});
  return {{"access_token", access},
          {"refresh_token", refresh},
          {"token_type", "Bearer"},
          {"expires_in", config_.access_ttl_s},
          {"user", {{"id", account_id}, {"displayName", user.empty() ? "" : user[0].text(0)}}}};
}

Reply Service::token(const Json& body) {
  return run([&](Tx& tx) -> Reply {
    if (!body.is_object()) abort_with(400, "The body must be a JSON object");
    auto* grant = string_member(body, "grant_type", 64);
    if (!grant) abort_with(400, "grant_type is missing");
    if (*grant == "authorization_code") {
      require_object(body, {"grant_type", "code", "code_verifier", "redirect_uri", "app"});
      auto* code = string_member(body, "code", 128);
      auto* verifier = string_member(body, "code_verifier", 128);
      auto* redirect = string_member(body, "redirect_uri", 256);
      auto* app = string_member(body, "app", 64);
      if (!code || !verifier || !redirect || !app)
        abort_with(400, "code, code_verifier, redirect_uri and app are required");
      // The code is spent by this request whatever happens next.
      auto rows = tx.query(
          "UPDATE codes SET used = 1 WHERE hash = $1 AND used = 0 "
          "RETURNING account_id, app, redirect_uri, code_challenge, device, expires_at",
          {token_hash(*code)});
      if (rows.empty()) return error_reply(400, "The sign-in code is not valid. Sign in again.");
      const auto& c = rows[0];
      if (c.integer(5) <= now_ms())
        return error_reply(400, "The sign-in code has expired. Sign in again.");
      if (c.text(1) != *app || c.text(2) != *redirect)
        return error_reply(400, "The sign-in code was issued for another app.");
      if (!valid_verifier(*verifier) ||
          !constant_time_equal(base64url_encode(sha256(*verifier)), c.text(3)))
        return error_reply(400, "The code verifier does not match. Sign in again.");
      auto signin = new_id();
      auto now = now_ms();
      tx.exec(
          "INSERT INTO signins (id, account_id, app, device, created_at, last_used_at) VALUES "
          "($1, $2, $3, $4, $5, $5)",
          {signin, c.text(0), c.text(1), c.text(4), now});
      Reply r;
      r.body = issue_tokens(tx, signin, c.text(0));
      return r;
    }
    if (*grant == "refresh_token") {
      require_object(body, {"grant_type", "refresh_token"});
      auto* token = string_member(body, "refresh_token", 128);
      if (!token) abort_with(400, "refresh_token is required");
      return refresh(tx, *token);
    }
    abort_with(400, "Unsupported grant_type");
  });
}

// Rotation: each refresh token is used once and replaced. A used token that
// comes back means someone else may hold a copy, so the whole sign-in ends;
// except once, within a minute, for the directly previous token whose
// successor was never used: the answer that carried the successor was lost.
Reply Service::refresh(Tx& tx, const std::string& token) {
  const auto invalid = [] { return error_reply(400, "This sign-in is no longer valid."); };
  auto hash = token_hash(token);
  auto owner = tx.query(
      "SELECT r.signin_id, s.account_id FROM refresh_tokens r JOIN signins s ON s.id = "
      "r.signin_id WHERE r.hash = $1",
      {hash});
  if (owner.empty()) return invalid();
  auto signin = owner[0].text(0);
  auto account = owner[0].text(1);
  // Two retries of one refresh wait for each other here.
  tx.lock_account(account);
  auto rows = tx.query(
      "SELECT r.used, r.used_at, r.next_hash, r.grace_used, s.last_used_at FROM refresh_tokens r "
      "JOIN signins s ON s.id = r.signin_id WHERE r.hash = $1",
      {hash});
  if (rows.empty()) return invalid();
  const auto& t = rows[0];
  auto now = now_ms();
  if (t.integer(4) + config_.signin_idle_ms <= now) {
    tx.exec("DELETE FROM signins WHERE id = $1", {signin});
    return error_reply(400, "This sign-in has expired after a long time unused. Sign in again.");
  }
  if (t.integer(0) != 0) {
    bool grace =
        !t.is_null(2) && t.integer(3) == 0 && t.integer(1) + config_.refresh_grace_ms > now &&
        !tx.query("SELECT 1 FROM refresh_tokens WHERE hash = $1 AND used = 0", {t.text(2)}).empty();
    if (!grace) {
      tx.exec("DELETE FROM signins WHERE id = $1", {signin});
      return invalid();
    }
    // The lost successor can never be used; should it turn up after all,
    // it counts as a copy and ends the sign-in.
    tx.exec("UPDATE refresh_tokens SET used = 1, used_at = $1, next_hash = NULL WHERE hash = $2",
            {now, t.text(2)});
    tx.exec("UPDATE refresh_tokens SET grace_used = 1 WHERE hash = $1", {hash});
  } else {
    tx.exec("UPDATE refresh_tokens SET used = 1, used_at = $1 WHERE hash = $2", {now, hash});
  }
  Reply r;
  r.body = issue_tokens(tx, signin, account);
  tx.exec("UPDATE refresh_tokens SET next_hash = $1 WHERE hash = $2",
          {token_hash(r.body["refresh_token"].get<std::string>()), hash});
  return r;
}

std::optional<Auth> Service::authenticate(const std::string& bearer) {
  if (bearer.size() != 43 || !is_base64url(bearer)) return std::nullopt;
  std::optional<Auth> out;
  db_.transaction([&](Tx& tx) {
    auto rows = tx.query(
        "SELECT s.account_id, s.id FROM access_tokens t JOIN signins s ON s.id = t.signin_id "
        "WHERE t.hash = $1 AND t.expires_at > $2",
        {token_hash(bearer), now_ms()});
    if (!rows.empty()) out = Auth{rows[0].text(0), rows[0].text(1)};
  });
  return out;
}

Reply Service::logout(const Auth& auth) {
  return run([&](Tx& tx) {
    tx.exec("DELETE FROM signins WHERE id = $1", {auth.signin_id});
    return Reply{};
  });
}

// ---- vault ----

Reply Service::get_vault(const Auth& auth) {
  return run([&](Tx& tx) {
    auto rows = tx.query("SELECT body FROM vaults WHERE account_id = $1", {auth.account_id});
    Reply r;
    r.body = {{"vault", rows.empty() ? Json(nullptr) : Json::parse(rows[0].text(0))}};
    return r;
  });
}

Reply Service::put_vault(const Auth& auth, const Json& body) {
  return run([&](Tx& tx) {
    require_object(body, {"salt", "kdf", "check"});
    auto salt = b64_member(body, "salt", 128);
    if (!salt || salt->size() < 8 || salt->size() > 64)
      abort_with(400, "salt must be base64url of 8 to 64 bytes");
    const auto& kdf = body.contains("kdf") ? body["kdf"] : Json();
    if (!kdf.is_object()) abort_with(400, "kdf must be an object");
    std::string unknown;
    if (!only_keys(kdf, {"name", "iterations"}, unknown))
      abort_with(400, "Unknown field \"kdf." + unknown + "\"");
    auto* name = string_member(kdf, "name", 32);
    if (!name || name->empty()) abort_with(400, "kdf.name must be a short text");
    if (!kdf.contains("iterations") || !is_integer(kdf["iterations"]) ||
        int_of(kdf["iterations"]) < 1 || int_of(kdf["iterations"]) > 100000000)
      abort_with(400, "kdf.iterations must be a whole number from 1 to 100000000");
    const auto& check = body.contains("check") ? body["check"] : Json();
    if (!check.is_object()) abort_with(400, "check must be an object");
    if (!only_keys(check, {"iv", "ct"}, unknown))
      abort_with(400, "Unknown field \"check." + unknown + "\"");
    auto iv = b64_member(check, "iv", 64);
    auto ct = b64_member(check, "ct", 1024);
    if (!iv || iv->size() < 8 || !ct || ct->size() < 16)
      abort_with(400, "check must hold base64url iv and ct");
    auto vid = new_id();
    Json record = {{"id", vid},
                   {"salt", body["salt"]},
                   {"kdf", {{"name", *name}, {"iterations", int_of(kdf["iterations"])}}},
                   {"check", {{"iv", check["iv"]}, {"ct", check["ct"]}}}};
    auto inserted = tx.exec(
        "INSERT INTO vaults (account_id, id, body, created_at) VALUES ($1, $2, $3, $4) "
        "ON CONFLICT (account_id) DO NOTHING",
        {auth.account_id, vid, record.dump(), now_ms()});
    if (inserted != 1) abort_with(409, "Encrypted sync is already set up for this account.");
    Reply r;
    r.body = {{"id", vid}};
    return r;
  });
}

// ---- records ----

Reply Service::get_records(const Auth& auth, const std::string& app, const std::string* since,
                           const std::string* limit) {
  if (!app_allowed(app)) return error_reply(400, "Unknown app");
  Cursor since_cursor;
  if (since) {
    auto parsed = parse_cursor(*since);
    if (!parsed) return error_reply(400, "since is not a cursor");
    since_cursor = *parsed;
  }
  std::int64_t cursor = since_cursor.seq;
  std::int64_t count = 50;
  if (limit) {
    if (!all_digits(*limit) || limit->size() > 6)
      return error_reply(400, "limit must be a whole number");
    count = std::min<std::int64_t>(std::stoll(*limit), 50);
    if (count < 1) return error_reply(400, "limit must be at least 1");
  }
  return run([&](Tx& tx) {
    auto rows = tx.query(
        "SELECT rid, updated_at, vid, iv, ct, seq FROM records WHERE account_id = $1 AND app = $2 "
        "AND seq > $3 ORDER BY seq LIMIT $4",
        {auth.account_id, app, cursor, count + 1});
    // The account's generation is read after its records. On PostgreSQL
    // each statement sees what committed before it, so read first it could
    // predate a push of another copy whose records the page holds, and the
    // next cursor, marked with the older generation, would count as ahead.
    std::string generation;
    if (feed_) {
      auto checked = check_cursor(tx, auth.account_id, since_cursor, feed_->generation());
      if (!checked) return cursor_ahead_reply();
      generation = *checked;
    }
    bool more = static_cast<std::int64_t>(rows.size()) > count;
    if (more) rows.pop_back();
    // Written as the Json of {"live", "more", "next", "records"} would dump,
    // keys in order, without building the tree: a page of 50 notes is most
    // of what a busy server does.
    std::int64_t next = rows.empty() ? cursor : rows.back().integer(5);
    Reply r;
    r.no_records = rows.empty();
    auto& out = r.text;
    std::size_t size = 64;
    for (const auto& row : rows)
      size +=
          64 + row.text(0).size() + row.text(2).size() + row.text(3).size() + row.text(4).size();
    out.reserve(size);
    out += feed_ ? "{\"live\":true,\"more\":" : "{\"more\":";
    out += more ? "true" : "false";
    out += ",\"next\":";
    append_json_string(out, format_cursor(next, generation));
    out += ",\"records\":[";
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto& row = rows[i];
      out += i ? ",{\"ct\":" : "{\"ct\":";
      append_json_string(out, row.text(4));
      out += ",\"iv\":";
      append_json_string(out, row.text(3));
      out += ",\"rid\":";
      append_json_string(out, row.text(0));
      out += ",\"updatedAt\":";
      out += std::to_string(row.integer(1));
      out += ",\"vid\":";
      append_json_string(out, row.text(2));
      out += '}';
    }
    out += "]}";
    return r;
  });
}

Reply Service::post_records(const Auth& auth, const std::string& app, const Json& body) {
  if (!app_allowed(app)) return error_reply(400, "Unknown app");
  struct In {
    std::string rid, vid, iv, ct;
    std::int64_t updated_at;
  };
  std::vector<In> in;
  try {
    require_object(body, {"records"});
    if (!body.contains("records") || !body["records"].is_array())
      abort_with(400, "records must be a list");
    const auto& list = body["records"];
    if (list.size() > config_.max_records_per_push)
      abort_with(
          413, "At most " + std::to_string(config_.max_records_per_push) + " records per request");
    for (const auto& rec : list) {
      if (!rec.is_object()) abort_with(400, "Each record must be an object");
      std::string unknown;
      if (!only_keys(rec, {"rid", "updatedAt", "vid", "iv", "ct"}, unknown))
        abort_with(400, "Unknown record field \"" + unknown + "\"");
      auto* rid = string_member(rec, "rid", 64);
      auto* vid = string_member(rec, "vid", 64);
      auto* iv = string_member(rec, "iv", 64);
      auto* ct = string_member(rec, "ct", SIZE_MAX);
      if (!rid || rid->empty() || !is_base64url(*rid)) abort_with(400, "rid must be base64url");
      if (!vid || vid->empty()) abort_with(400, "vid is required");
      if (!iv || iv->empty() || !is_base64url(*iv)) abort_with(400, "iv must be base64url");
      if (!ct) abort_with(400, "ct must be base64url");
      if (ct->size() > config_.max_record_ct) abort_with(413, "A record is too large");
      if (!is_base64url(*ct)) abort_with(400, "ct must be base64url");
      if (!rec.contains("updatedAt") || !is_integer(rec["updatedAt"]) ||
          int_of(rec["updatedAt"]) < 0 || int_of(rec["updatedAt"]) > (std::int64_t{1} << 53))
        abort_with(400, "updatedAt must be a whole number of milliseconds");
      in.push_back({*rid, *vid, *iv, *ct, int_of(rec["updatedAt"])});
    }
  } catch (const Abort& a) {
    return a.reply;
  }
  auto reply = run([&](Tx& tx) {
    tx.lock_account(auth.account_id);
    auto vault = tx.query("SELECT id FROM vaults WHERE account_id = $1", {auth.account_id});
    for (const auto& r : in)
      if (vault.empty() || r.vid != vault[0].text(0))
        abort_with(409, "Encrypted sync was reset. Enter your sync passphrase again.");
    auto acc = tx.query("SELECT seq, used_bytes FROM accounts WHERE id = $1", {auth.account_id});
    if (acc.empty()) abort_with(401, "Signed out");
    std::int64_t seq = acc[0].integer(0);
    std::int64_t used = acc[0].integer(1);
    std::int64_t delta = 0;
    Json results = Json::array();
    for (const auto& r : in) {
      auto old = tx.query(
          "SELECT updated_at, size FROM records WHERE account_id = $1 AND app = $2 AND rid = $3",
          {auth.account_id, app, r.rid});
      if (!old.empty() && old[0].integer(0) > r.updated_at) {
        results.push_back({{"rid", r.rid}, {"status", "stale"}});
        continue;
      }
      auto size =
          static_cast<std::int64_t>(r.rid.size() + r.vid.size() + r.iv.size() + r.ct.size() + 64);
      delta += size - (old.empty() ? 0 : old[0].integer(1));
      ++seq;
      tx.exec(
          "INSERT INTO records (account_id, app, rid, updated_at, vid, iv, ct, seq, size) "
          "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) ON CONFLICT (account_id, app, rid) DO "
          "UPDATE SET updated_at = excluded.updated_at, vid = excluded.vid, iv = excluded.iv, "
          "ct = excluded.ct, seq = excluded.seq, size = excluded.size",
          {auth.account_id, app, r.rid, r.updated_at, r.vid, r.iv, r.ct, seq, size});
      results.push_back({{"rid", r.rid}, {"status", "ok"}});
    }
    if (delta > 0 && used + delta > config_.quota_bytes)
      abort_with(413,
                 "Your synced notes are over the storage limit. Delete some notes or ink to "
                 "continue syncing.");
    if (feed_ && seq != acc[0].integer(0)) {
      claim_generation(tx, auth.account_id, feed_->generation(), acc[0].integer(0));
      feed_->announce(tx, auth.account_id, app);
    }
    tx.exec("UPDATE accounts SET seq = $1, used_bytes = $2 WHERE id = $3",
            {seq, used + delta, auth.account_id});
    Reply reply;
    reply.body = {{"results", std::move(results)}};
    return reply;
  });
  if (feed_ && reply.status == 200) {
    reply.body["live"] = true;
    feed_->committed(auth.account_id, app);
  }
  return reply;
}

// ---- settings ----

Reply Service::get_settings(const Auth& auth, const std::string& app) {
  if (!app_allowed(app)) return error_reply(400, "Unknown app");
  return run([&](Tx& tx) {
    auto rows = tx.query("SELECT data FROM settings WHERE account_id = $1 AND app = $2",
                         {auth.account_id, app});
    Reply r;
    r.body = {{"data", rows.empty() ? Json(nullptr) : Json::parse(rows[0].text(0))}};
    return r;
  });
}

Reply Service::put_settings(const Auth& auth, const std::string& app, const Json& body) {
  if (!app_allowed(app)) return error_reply(400, "Unknown app");
  return run([&](Tx& tx) {
    require_object(body, {"data"});
    if (!body.contains("data")) abort_with(400, "data is required");
    const auto& data = body["data"];
    std::string text = data.is_null() ? std::string() : data.dump();
    if (text.size() > config_.settings_limit)
      abort_with(413,
                 "Settings are limited to " + std::to_string(config_.settings_limit) + " bytes");
    // Settings count against the account's storage like records do.
    tx.lock_account(auth.account_id);
    auto acc = tx.query("SELECT used_bytes FROM accounts WHERE id = $1", {auth.account_id});
    if (acc.empty()) abort_with(401, "Signed out");
    auto old = tx.query("SELECT data FROM settings WHERE account_id = $1 AND app = $2",
                        {auth.account_id, app});
    auto old_size = old.empty() ? 0 : static_cast<std::int64_t>(old[0].text(0).size());
    auto delta = static_cast<std::int64_t>(text.size()) - old_size;
    auto used = acc[0].integer(0);
    if (delta > 0 && used + delta > config_.quota_bytes)
      abort_with(413,
                 "Your synced notes are over the storage limit. Delete some notes or ink to "
                 "continue syncing.");
    if (data.is_null())
      tx.exec("DELETE FROM settings WHERE account_id = $1 AND app = $2", {auth.account_id, app});
    else
      tx.exec(
          "INSERT INTO settings (account_id, app, data) VALUES ($1, $2, $3) ON CONFLICT "
          "(account_id, app) DO UPDATE SET data = excluded.data",
          {auth.account_id, app, text});
    tx.exec("UPDATE accounts SET used_bytes = $1 WHERE id = $2",
            {std::max<std::int64_t>(0, used + delta), auth.account_id});
    return Reply{};
  });
}

// ---- account page ----

std::optional<Account> Service::session_account(const std::string& session) {
  if (session.size() != 43 || !is_base64url(session)) return std::nullopt;
  std::optional<Account> out;
  db_.transaction([&](Tx& tx) {
    auto rows = tx.query(
        "SELECT a.id, a.display_name, w.verified_at FROM web_sessions w JOIN accounts a ON a.id "
        "= w.account_id WHERE w.hash = $1 AND w.expires_at > $2",
        {token_hash(session), now_ms()});
    if (!rows.empty()) out = Account{rows[0].text(0), rows[0].text(1), rows[0].integer(2)};
  });
  return out;
}

Json Service::account_overview(const Account& account) {
  Json out;
  db_.transaction([&](Tx& tx) {
    Json signins = Json::array();
    for (const auto& row : tx.query(
             "SELECT id, app, device, created_at, last_used_at FROM signins WHERE account_id = $1 "
             "ORDER BY created_at",
             {account.id}))
      signins.push_back({{"id", row.text(0)},
                         {"app", row.text(1)},
                         {"device", row.text(2)},
                         {"createdAt", row.integer(3)},
                         {"lastUsedAt", row.integer(4)}});
    auto vault = tx.query("SELECT 1 FROM vaults WHERE account_id = $1", {account.id});
    auto count = tx.query("SELECT COUNT(*) FROM records WHERE account_id = $1", {account.id});
    auto used = tx.query("SELECT used_bytes FROM accounts WHERE id = $1", {account.id});
    out = {
        {"displayName", account.display_name},
        // The page's flow for confirming a destructive action with this
        // account's passkey.
        {"flow", encode_ticket(
                     {{"n", new_token()}, {"t", now_ms()}, {"k", "account"}, {"acc", account.id}})},
        {"signins", std::move(signins)},
        {"vault", !vault.empty()},
        {"records", count.empty() ? 0 : count[0].integer(0)},
        {"usedBytes", used.empty() ? 0 : used[0].integer(0)}};
  });
  return out;
}

Reply Service::revoke_signin(const Account& account, const Json& body) {
  return run([&](Tx& tx) {
    require_object(body, {"id"});
    auto* id = string_member(body, "id", 64);
    if (!id) abort_with(400, "id is required");
    if (tx.exec("DELETE FROM signins WHERE id = $1 AND account_id = $2", {*id, account.id}) != 1)
      abort_with(404, "That computer is not signed in");
    return Reply{};
  });
}

Reply Service::recent_passkey(const Account& account, const std::function<Reply(Tx&)>& fn) {
  if (account.verified_at + config_.reauth_window_ms <= now_ms()) {
    auto r = error_reply(403, "Confirm with your passkey to continue.");
    r.body["reauth"] = true;
    return r;
  }
  return run(fn);
}

Reply Service::reset_sync(const Account& account) {
  return recent_passkey(account, [&](Tx& tx) {
    tx.lock_account(account.id);
    tx.exec("DELETE FROM records WHERE account_id = $1", {account.id});
    tx.exec("DELETE FROM settings WHERE account_id = $1", {account.id});
    tx.exec("DELETE FROM vaults WHERE account_id = $1", {account.id});
    tx.exec("UPDATE accounts SET used_bytes = 0 WHERE id = $1", {account.id});
    return Reply{};
  });
}

Reply Service::delete_account(const Account& account) {
  return recent_passkey(account, [&](Tx& tx) {
    tx.lock_account(account.id);
    tx.exec("DELETE FROM accounts WHERE id = $1", {account.id});
    return Reply{};
  });
}

Reply Service::end_session(const std::string& session) {
  db_.transaction(
      [&](Tx& tx) { tx.exec("DELETE FROM web_sessions WHERE hash = $1", {token_hash(session)}); });
  Reply r;
  r.session = "";
  return r;
}

std::string Service::create_invite() {
  auto code = base64url_encode(random_bytes(16));
  auto now = now_ms();
  db_.transaction([&](Tx& tx) {
    tx.exec("INSERT INTO invites (hash, created_at, expires_at) VALUES ($1, $2, $3)",
            {token_hash(code), now, now + config_.invite_ttl_ms});
  });
  return code;
}

void Service::ping() {
  db_.transaction([](Tx& tx) { tx.query("SELECT 1"); });
}

void Service::cleanup() {
  auto now = now_ms();
  db_.transaction([&](Tx& tx) {
    tx.exec("DELETE FROM flows WHERE expires_at <= $1", {now});
    tx.exec("DELETE FROM codes WHERE expires_at <= $1", {now});
    tx.exec("DELETE FROM access_tokens WHERE expires_at <= $1", {now});
    tx.exec("DELETE FROM web_sessions WHERE expires_at <= $1", {now});
    tx.exec("DELETE FROM invites WHERE expires_at <= $1", {now});
    tx.exec("DELETE FROM signins WHERE last_used_at <= $1", {now - config_.signin_idle_ms});
    tx.exec("DELETE FROM refresh_tokens WHERE used = 1 AND used_at <= $1",
            {now - config_.used_refresh_keep_ms});
  });
}

}  // namespace pws
