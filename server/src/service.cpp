/*
 * Handles the sync server's requests: passkey sign-up and sign-in flows that end in an
 * authorization code or a browser session, code and refresh-token grants, bearer and session
 * lookup, the encrypted vault, record pull and push, per-app settings, and account-page actions.
 * Most requests pass their work to run, which wraps one repository transaction and turns an Abort
 * thrown by abort_with into the returned failure reply. A sign-in page carries a self-describing
 * ticket. load_flow stores it as a flow row on the first options call; the verify calls spend that
 * row's challenge in one transaction, check the passkey outside it, and call finish_flow in a
 * second one. Pushes, refreshes, settings writes and destructive account actions lock the account
 * first, so concurrent requests for one account wait for each other.
 */
#include "service.h"

#include "input.h"
#include "util.h"
#include "webauthn.h"

namespace pws {

namespace {

// Carries a finished failure reply out of nested helpers; run catches it outside the transaction
// call and returns it in place of fn's reply.
struct Abort {
  Reply reply;
};

// Never returns, so lambdas that must return a Reply can end with it. It only makes sense under
// run, the one place here that catches Abort.
[[noreturn]] void abort_with(Fault kind, std::string text) {
  throw Abort{fail(kind, std::move(text))};
}

// PKCE code verifiers (RFC 7636): 43 to 128 unreserved characters.
bool valid_verifier(std::string_view v) {
  // Length is checked before the characters; for example, a 42-character verifier fails here even
  // if every character is allowed.
  if (v.size() < 43 || v.size() > 128) return false;
  for (char c : v) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_' || c == '~';
    if (!ok) return false;
  }
  return true;
}

// One message for every way a handle fails to resolve: it cannot be decoded, it is too old, its
// request no longer passes, or it has no stored row.
const char* const kFlowExpired = "This sign-in page has expired. Reload it and try again.";

// Takes the flow's outstanding challenge; each challenge answers once, and
// is spent by the attempt whatever its outcome.
std::string take_challenge(Queries& q, const FlowRow& flow, const char* kind) {
  // Passes only if a challenge is set, it was issued for this kind ("create" from
  // register_options, "get" from login_options), and q.take_challenge clears it. A sign-up answer
  // sent against a sign-in challenge therefore fails here.
  if (!flow.challenge || flow.challenge_kind != kind || !q.take_challenge(flow.id, *flow.challenge))
    abort_with(Fault::BadRequest, "No passkey request is waiting. Try again.");
  return *flow.challenge;
}

// What a page's flow handle says: base64url of a small JSON object with a
// fresh random nonce, the flow's kind and, for an app's sign-in, the
// request's parameters. The handle is as secret as a stored flow id was;
// its parameters are the page's own, so nothing in it needs a signature.
struct FlowTicket {
  std::string kind;  // "authorize" or "account"
  // Milliseconds from now_ms; load_flow adds the flow or session lifetime to it.
  std::int64_t issued_at = 0;
  AuthorizeRequest request;
  // Set only from the "acc" member. When it is non-empty, load_flow uses the session lifetime and
  // binds the flow to this account.
  std::string account_id;  // an account page's confirmation flow
};

std::string encode_ticket(const Json& j) { return base64url_encode(j.dump()); }

// Any malformed handle gives nullopt rather than an error, so load_flow reports every such case as
// an expired page.
std::optional<FlowTicket> decode_ticket(std::string_view handle) {
  // The size cap bounds the decoding and parsing work spent on arbitrary input.
  if (handle.size() > 4096) return std::nullopt;
  auto bytes = base64url_decode(handle);
  if (!bytes) return std::nullopt;
  auto parsed =
      parse_json(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  const Json& j = parsed.value;
  if (!parsed.ok || !j.is_object()) return std::nullopt;
  auto* nonce = string_member(j, "n", 64);
  auto* kind = string_member(j, "k", 16);
  // The nonce must be exactly 43 base64url characters, the same shape required below of bearer and
  // session tokens.
  if (!nonce || nonce->size() != 43 || !is_base64url(*nonce) || !kind) return std::nullopt;
  FlowTicket t;
  t.kind = *kind;
  auto at = integer_member(j, "t");
  if (!at) return std::nullopt;
  t.issued_at = *at;
  // A page is never from the future (a minute of clock skew between copies).
  if (t.issued_at < 0 || t.issued_at > now_ms() + 60000) return std::nullopt;
  if (t.kind == "authorize") {
    // Every one of the five request fields must be present as a string member, or the whole ticket
    // is rejected.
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
    // Tickets never carry the method. code_grant only checks SHA-256 verifiers, so it is set to
    // S256 here.
    t.request.code_challenge_method = "S256";
  } else if (t.kind == "account") {
    // "acc" is optional: the account page's plain flow from create_account_flow has none.
    if (auto* acc = string_member(j, "acc", 64)) t.account_id = *acc;
  } else {
    return std::nullopt;
  }
  return t;
}

// Applied both when the ticket is built and again when load_flow stores the row; an empty or
// cut-to-empty name becomes the placeholder.
std::string trimmed_device(const std::string& device) {
  std::string d = utf8_prefix(device, 80);
  return d.empty() ? "Unknown computer" : d;
}

}  // namespace

// A cursor past what the database holds: it was restored from an older
// copy, and the computer must send what it has again.
static Reply cursor_ahead_reply() {
  // Used by get_records when check_cursor rejects the cursor the client sent.
  return fail(Fault::CursorAhead,
              "The sync service no longer has the changes this computer received last; "
              "it may have been restored from a backup.");
}

// Only the failure is set, and the body stays default, so callers tell success from failure by
// ok().
Reply fail(Fault kind, std::string message) {
  Reply r;
  r.failure = Failure{kind, std::move(message)};
  return r;
}

// fn's reply is kept only when the transaction returns normally. Exceptions other than Abort are
// not caught here.
Reply Service::run(const std::function<Reply(Queries&)>& fn) {
  Reply out;
  try {
    repo_.transaction([&](Queries& q) { out = fn(q); });
  } catch (const Abort& a) {
    return a.reply;
  }
  return out;
}

// ---- sign-in flows ----

std::string Service::create_authorize_flow(const AuthorizeRequest& r) {
  // The whole request travels in the handle, so no database row exists until the page's first
  // options call.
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
FlowRow Service::load_flow(Queries& q, const std::string& handle, bool create) {
  auto ticket = decode_ticket(handle);
  // A page is good for the flow's lifetime from when it was shown; the
  // account page's confirmations for as long as its session.
  auto ttl = ticket && !ticket->account_id.empty() ? config_.session_ttl_ms : config_.flow_ttl_ms;
  auto expires = ticket ? ticket->issued_at + ttl : 0;
  if (!ticket || expires <= now_ms()) abort_with(Fault::BadRequest, kFlowExpired);
  // The decoded request must still pass read_authorize with the current config, not only when the
  // page was first shown.
  if (ticket->kind == "authorize" && !read_authorize(config_, ticket->request))
    abort_with(Fault::BadRequest, kFlowExpired);
  // The row key is a hash of the handle, so the handle itself is not stored, and every call from
  // the same page reaches the same row.
  auto id = token_hash(handle);
  auto flow = q.find_flow(id, now_ms());
  // Only options calls create the row. A verify call on a page that never asked for options finds
  // no row and fails below.
  if (!flow && create) {
    const auto& r = ticket->request;
    FlowRow fresh;
    fresh.id = id;
    fresh.kind = ticket->kind;
    fresh.app = r.app;
    fresh.redirect_uri = r.redirect_uri;
    fresh.state = r.state;
    fresh.code_challenge = r.code_challenge;
    fresh.device = ticket->kind == "authorize" ? trimmed_device(r.device) : std::string();
    if (!ticket->account_id.empty()) fresh.account_id = ticket->account_id;
    fresh.expires_at = expires;
    q.insert_flow(fresh);
    // Read back through find_flow so the returned row is what the database holds, filtered by the
    // same expiry test.
    flow = q.find_flow(id, now_ms());
  }
  if (!flow) abort_with(Fault::BadRequest, kFlowExpired);
  return *flow;
}

Reply Service::register_options(const SignupRequest& in) {
  return run([&](Queries& q) {
    // In invite mode, the invitation is only checked as open here; it is spent later in
    // register_verify by use_invite.
    if (config_.signups == Signups::Closed)
      abort_with(Fault::Refused, "This server does not take new accounts.");
    const auto& name = in.name;
    std::optional<std::string> invite;
    if (config_.signups == Signups::Invite) {
      if (in.invite.empty()) abort_with(Fault::Refused, "Enter your invitation code.");
      auto hash = token_hash(in.invite);
      if (!q.invite_open(hash, now_ms()))
        abort_with(Fault::Refused, "This invitation code is not valid, or it was used already.");
      invite = hash;
    }
    auto flow = load_flow(q, in.flow, true);
    // A flow bound to an account exists to confirm that account's passkey and cannot create a new
    // account.
    if (flow.account_id) abort_with(Fault::BadRequest, "Confirm with the passkey of this account.");
    auto challenge = base64url_encode(random_bytes(32));
    auto user_handle = base64url_encode(random_bytes(16));
    // The challenge, the random 16-byte user handle, the name and the invite hash are stored on
    // the flow for register_verify to read.
    q.set_create_challenge(flow.id, challenge, user_handle, name, invite);
    Reply r;
    // Offers ES256 and RS256 keys, requires a discoverable credential and user verification, and
    // gives the browser 120000 ms.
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
Reply Service::register_verify(const RegisterAnswer& in) {
  // Both are filled inside the first transaction through the lambda's references and read after it
  // commits.
  FlowRow flow;
  std::string challenge;
  auto first = run([&](Queries& q) {
    flow = load_flow(q, in.flow, false);
    challenge = take_challenge(q, flow, "create");
    return Reply{};
  });
  // On failure the challenge may already be spent, so the browser has to ask for new options.
  if (!first.ok()) return first;
  auto reg = webauthn::verify_registration(in.client_data, in.attestation,
                                           {challenge, config_.origin, config_.rp_id});
  if (!reg.ok) return fail(Fault::BadRequest, reg.error);
  // The credential id inside the verified attestation must equal the id the browser reported
  // alongside it.
  if (reg.credential_id != in.id)
    return fail(Fault::BadRequest, "The browser's answer is inconsistent");
  return run([&](Queries& q) {
    if (q.credential_exists(reg.credential_id))
      abort_with(Fault::BadRequest, "This passkey is already registered");
    auto now = now_ms();
    // The invite is spent only once a passkey has verified. If another sign-up used the same code
    // meanwhile, this one fails here.
    if (flow.invite && !q.use_invite(*flow.invite, now))
      abort_with(Fault::Refused, "This invitation code is not valid, or it was used already.");
    auto account_id = new_id();
    q.insert_account(account_id, flow.user_handle, flow.display_name, now);
    q.insert_credential(reg.credential_id, account_id, reg.public_key, std::int64_t{reg.alg},
                        std::int64_t{reg.sign_count}, now);
    return finish_flow(q, flow, account_id);
  });
}

Reply Service::login_options(const std::string& handle) {
  return run([&](Queries& q) {
    auto flow = load_flow(q, handle, true);
    // Each options call replaces the flow's challenge, so only the latest page request can be
    // answered.
    auto challenge = base64url_encode(random_bytes(32));
    q.set_get_challenge(flow.id, challenge);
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

Reply Service::login_verify(const LoginAnswer& in) {
  FlowRow flow;
  std::string challenge;
  std::optional<CredentialRow> cred;
  auto first = run([&](Queries& q) {
    flow = load_flow(q, in.flow, false);
    challenge = take_challenge(q, flow, "get");
    // The credential is read in the first transaction. If its account is deleted before the
    // second, advance_sign_count finds no row.
    cred = q.find_credential(in.id);
    return Reply{};
  });
  if (!first.ok()) return first;
  if (!cred)
    return fail(Fault::BadRequest, "This passkey has no account here. Create an account instead.");
  // The user handle is optional in the answer and is compared only when the browser sends one.
  if (in.user_handle && *in.user_handle != cred->user_handle)
    return fail(Fault::BadRequest, "The passkey belongs to another account");
  // An account-page flow accepts only that account's passkey.
  if (flow.account_id && *flow.account_id != cred->account_id)
    return fail(Fault::BadRequest,
                "This passkey belongs to another account. Use the passkey of this account.");
  auto result = webauthn::verify_assertion(in.client_data, in.authenticator_data, in.signature,
                                           {challenge, config_.origin, config_.rp_id},
                                           cred->public_key, static_cast<int>(cred->alg),
                                           static_cast<std::uint32_t>(cred->sign_count));
  if (!result.ok) return fail(Fault::BadRequest, result.error);
  return run([&](Queries& q) {
    // The counter moves only forward, also against a sign-in that checked
    // the same passkey meanwhile; a deleted account's passkey finds no row.
    if (!q.advance_sign_count(in.id, result.sign_count))
      abort_with(Fault::BadRequest, "This passkey could not be used. Try again.");
    return finish_flow(q, flow, cred->account_id);
  });
}

Reply Service::finish_flow(Queries& q, const FlowRow& flow, const std::string& account_id) {
  // The flow is deleted first on both branches, so a page handle completes at most one sign-in.
  q.delete_flow(flow.id);
  Reply r;
  if (flow.kind == "authorize") {
    auto code = new_token();
    // Only the code's hash is stored, along with the request's app, redirect, challenge, device
    // and expiry. The plain code leaves only in the redirect.
    q.insert_code(token_hash(code), {account_id, flow.app, flow.redirect_uri, flow.code_challenge,
                                     flow.device, now_ms() + config_.code_ttl_ms});
    // Example: code X and state s give redirect_uri + "?code=X&state=s", with both values
    // form-encoded.
    r.body = {{"redirect", flow.redirect_uri + "?code=" + form_encode(code) +
                               "&state=" + form_encode(flow.state)}};
  } else {
    auto session = new_token();
    // Every passkey check here has user verification, so the session may
    // confirm a destructive action for the next few minutes.
    auto now = now_ms();
    // The session is stored by its hash and expires after session_ttl_ms; the plain token goes
    // back in r.session.
    q.insert_web_session(token_hash(session), account_id, now + config_.session_ttl_ms, now);
    r.body = {{"redirect", "/"}};
    r.session = session;
  }
  return r;
}

// ---- tokens ----

Json Service::issue_tokens(Queries& q, const std::string& signin_id,
                           const std::string& account_id) {
  auto access = new_token();
  auto refresh = new_token();
  auto now = now_ms();
  // The access lifetime is configured in seconds; for example, access_ttl_s 3600 stores an expiry
  // of now + 3,600,000 ms.
  q.insert_access_token(token_hash(access), signin_id, now + config_.access_ttl_s * 1000);
  // A refresh token gets no expiry of its own. The sign-in's idle limit in refresh ends it
  // instead, and touch_signin resets that clock.
  q.insert_refresh_token(token_hash(refresh), signin_id, now);
  q.touch_signin(signin_id, now);
  // A missing display name is returned as an empty string.
  auto user = q.display_name(account_id);
  return {{"access_token", access},
          {"refresh_token", refresh},
          {"token_type", "Bearer"},
          {"expires_in", config_.access_ttl_s},
          {"user", {{"id", account_id}, {"displayName", user.value_or("")}}}};
}

Reply Service::token(const TokenGrant& grant) {
  return run([&](Queries& q) {
    // A grant that is not a CodeGrant is taken as a RefreshGrant.
    if (auto* code = std::get_if<CodeGrant>(&grant)) return code_grant(q, *code);
    return refresh(q, std::get<RefreshGrant>(grant).token);
  });
}

Reply Service::code_grant(Queries& q, const CodeGrant& grant) {
  // The code is spent by this request whatever happens next.
  auto spent = q.spend_code(token_hash(grant.code));
  // Because spend_code runs first, every later failure in this function still leaves the code
  // used.
  if (!spent) return fail(Fault::BadRequest, "The sign-in code is not valid. Sign in again.");
  const auto& c = *spent;
  if (c.expires_at <= now_ms())
    return fail(Fault::BadRequest, "The sign-in code has expired. Sign in again.");
  if (c.app != grant.app || c.redirect_uri != grant.redirect_uri)
    return fail(Fault::BadRequest, "The sign-in code was issued for another app.");
  // The verifier's shape is checked, then its SHA-256 is base64url-encoded and compared in
  // constant time with the challenge stored with the code.
  if (!valid_verifier(grant.verifier) ||
      !constant_time_equal(base64url_encode(sha256(grant.verifier)), c.code_challenge))
    return fail(Fault::BadRequest, "The code verifier does not match. Sign in again.");
  // Each successful code exchange starts a new sign-in, which owns the tokens issued below.
  auto signin = new_id();
  q.insert_signin(signin, c.account_id, c.app, c.device, now_ms());
  Reply r;
  r.body = issue_tokens(q, signin, c.account_id);
  return r;
}

// Rotation: each refresh token is used once and replaced. A used token that
// comes back means someone else may hold a copy, so the whole sign-in ends;
// except once, within a minute, for the directly previous token whose
// successor was never used: the answer that carried the successor was lost.
Reply Service::refresh(Queries& q, const std::string& token) {
  const auto invalid = [] { return fail(Fault::BadRequest, "This sign-in is no longer valid."); };
  auto hash = token_hash(token);
  // The first lookup only finds which account to lock. The row is read again after the lock,
  // because a concurrent refresh may have changed it.
  auto owner = q.find_refresh(hash);
  if (!owner) return invalid();
  auto signin = owner->signin_id;
  auto account = owner->account_id;
  // Two retries of one refresh wait for each other here.
  q.lock_account(account);
  auto t = q.find_refresh(hash);
  if (!t) return invalid();
  auto now = now_ms();
  // Example: with an idle limit of 1000, a sign-in last used at 5000 is ended at now 6000, because
  // the test is <=.
  if (t->signin_last_used_at + config_.signin_idle_ms <= now) {
    q.delete_signin(signin);
    return fail(Fault::BadRequest,
                "This sign-in has expired after a long time unused. Sign in again.");
  }
  if (t->used) {
    // Grace needs all four: a recorded successor, no earlier grace, use within refresh_grace_ms,
    // and a successor that was never used.
    bool grace = t->next_hash && !t->grace_used && t->used_at + config_.refresh_grace_ms > now &&
                 q.refresh_unused(*t->next_hash);
    if (!grace) {
      q.delete_signin(signin);
      return invalid();
    }
    // The lost successor can never be used; should it turn up after all,
    // it counts as a copy and ends the sign-in.
    q.spend_lost_refresh(*t->next_hash, now);
    q.mark_grace_used(hash);
  } else {
    // A first use marks the token used at now, which starts its grace window.
    q.mark_refresh_used(hash, now);
  }
  Reply r;
  r.body = issue_tokens(q, signin, account);
  // The replaced token is linked to its new successor's hash. On the grace path this overwrites
  // the lost successor's link, and since grace is now marked used, a further replay ends the
  // sign-in.
  q.set_next_refresh(hash, token_hash(r.body["refresh_token"].get<std::string>()));
  return r;
}

std::optional<Auth> Service::authenticate(const std::string& bearer) {
  // Anything that is not 43 base64url characters is refused without touching the database.
  if (bearer.size() != 43 || !is_base64url(bearer)) return std::nullopt;
  std::optional<Auth> out;
  // No run is needed here because nothing inside can abort; an unmatched token leaves out empty.
  repo_.transaction([&](Queries& q) {
    if (auto found = q.find_access(token_hash(bearer), now_ms()))
      out = Auth{found->first, found->second};
  });
  return out;
}

Reply Service::logout(const Auth& auth) {
  return run([&](Queries& q) {
    // Deletes the whole sign-in behind the bearer, not only the access token that was presented.
    q.delete_signin(auth.signin_id);
    return Reply{};
  });
}

// ---- vault ----

Reply Service::get_vault(const Auth& auth) {
  return run([&](Queries& q) {
    auto stored = q.vault_body(auth.account_id);
    Reply r;
    // The vault is stored as JSON text written by put_vault and parsed back; an account without
    // one gets null.
    r.body = {{"vault", stored ? Json::parse(*stored) : Json(nullptr)}};
    return r;
  });
}

Reply Service::put_vault(const Auth& auth, const VaultInput& in) {
  return run([&](Queries& q) {
    // Each setup gets a new vault id. Records carry it, and post_records rejects records whose vid
    // differs.
    auto vid = new_id();
    Json record = {{"id", vid},
                   {"salt", in.salt},
                   {"kdf", {{"name", in.kdf_name}, {"iterations", in.iterations}}},
                   {"check", {{"iv", in.check_iv}, {"ct", in.check_ct}}}};
    // insert_vault reports failure when a vault already exists, and that becomes a conflict.
    if (!q.insert_vault(auth.account_id, vid, record.dump(), now_ms()))
      abort_with(Fault::Conflict, "Encrypted sync is already set up for this account.");
    Reply r;
    r.body = {{"id", vid}};
    return r;
  });
}

// ---- records ----

Reply Service::get_records(const Auth& auth, const RecordsPull& in) {
  const std::int64_t cursor = in.since.seq, count = in.limit;
  return run([&](Queries& q) {
    // One row beyond the limit is fetched to learn whether more exist without counting them.
    auto rows = q.records_after(auth.account_id, in.app, cursor, count + 1);
    // The account's generation is read after its records. On PostgreSQL
    // each statement sees what committed before it, so read first it could
    // predate a push of another copy whose records the page holds, and the
    // next cursor, marked with the older generation, would count as ahead.
    std::string generation;
    if (feed_) {
      auto checked = check_cursor(q, auth.account_id, in.since, feed_->generation());
      if (!checked) return cursor_ahead_reply();
      generation = *checked;
    }
    // Example: limit 50 and 51 rows give more = true; the 51st is dropped and next becomes the
    // 50th row's seq.
    bool more = static_cast<std::int64_t>(rows.size()) > count;
    if (more) rows.pop_back();
    // Written as the Json of {"live", "more", "next", "records"} would dump,
    // keys in order, without building the tree: a page of 50 notes is most
    // of what a busy server does.
    std::int64_t next = rows.empty() ? cursor : rows.back().seq;
    Reply r;
    r.no_records = rows.empty();
    auto& out = r.text;
    // The reserve estimate is 64 bytes per row plus its strings, with 64 more for the envelope; a
    // low guess only costs a reallocation.
    std::size_t size = 64;
    for (const auto& row : rows)
      size += 64 + row.rid.size() + row.vid.size() + row.iv.size() + row.ct.size();
    out.reserve(size);
    out += feed_ ? "{\"live\":true,\"more\":" : "{\"more\":";
    out += more ? "true" : "false";
    out += ",\"next\":";
    append_json_string(out, format_cursor(next, generation));
    out += ",\"records\":[";
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto& row = rows[i];
      // Keys go in alphabetical order (ct, iv, rid, updatedAt, vid), matching the sorted dump the
      // earlier comment describes.
      out += i ? ",{\"ct\":" : "{\"ct\":";
      append_json_string(out, row.ct);
      out += ",\"iv\":";
      append_json_string(out, row.iv);
      out += ",\"rid\":";
      append_json_string(out, row.rid);
      out += ",\"updatedAt\":";
      out += std::to_string(row.updated_at);
      out += ",\"vid\":";
      append_json_string(out, row.vid);
      out += '}';
    }
    out += "]}";
    return r;
  });
}

Reply Service::post_records(const Auth& auth, const RecordsPush& push) {
  const auto& app = push.app;
  const auto& records = push.records;
  auto reply = run([&](Queries& q) {
    // The lock orders this push against other pushes, settings writes and refreshes for the same
    // account.
    q.lock_account(auth.account_id);
    auto vault = q.vault_id(auth.account_id);
    // The whole push fails if any record names a different vault or none exists; an empty push
    // skips this check.
    for (const auto& r : records)
      if (!vault || r.vid != *vault)
        abort_with(Fault::Conflict, "Encrypted sync was reset. Enter your sync passphrase again.");
    auto acc = q.usage(auth.account_id);
    // A missing usage row means the account is gone.
    if (!acc) abort_with(Fault::SignedOut, "Signed out");
    std::int64_t seq = acc->seq;
    std::int64_t used = acc->used_bytes;
    std::int64_t delta = 0;
    Json results = Json::array();
    for (const auto& r : records) {
      auto old = q.record_meta(auth.account_id, app, r.rid);
      // Only a strictly newer stored timestamp marks a record stale; an equal timestamp overwrites
      // it.
      if (old && old->first > r.updated_at) {
        results.push_back({{"rid", r.rid}, {"status", "stale"}});
        continue;
      }
      // A record's size is its four strings plus 64 bytes. The delta subtracts the stored size of
      // the row it replaces, so it can be negative.
      auto size =
          static_cast<std::int64_t>(r.rid.size() + r.vid.size() + r.iv.size() + r.ct.size() + 64);
      delta += size - (old ? old->second : 0);
      ++seq;
      q.put_record(auth.account_id, app, {r.rid, r.updated_at, r.vid, r.iv, r.ct, seq}, size);
      results.push_back({{"rid", r.rid}, {"status", "ok"}});
    }
    // The quota is enforced only when usage grows, so a push that shrinks an over-quota account
    // still succeeds; when it is exceeded, the whole push fails.
    if (delta > 0 && used + delta > config_.quota_bytes)
      abort_with(Fault::TooLarge,
                 "Your synced notes are over the storage limit. Delete some notes or ink to "
                 "continue syncing.");
    // The generation is claimed and the change announced only when at least one record was
    // written.
    if (feed_ && seq != acc->seq) {
      q.claim_generation(auth.account_id, feed_->generation(), acc->seq);
      feed_->announce(q, auth.account_id, app);
    }
    q.set_usage(auth.account_id, seq, used + delta);
    Reply reply;
    reply.body = {{"results", std::move(results)}};
    return reply;
  });
  // committed runs after the transaction has returned, and only for a successful push.
  if (feed_ && reply.ok()) {
    reply.body["live"] = true;
    feed_->committed(auth.account_id, app);
  }
  return reply;
}

// ---- settings ----

Reply Service::get_settings(const Auth& auth, const std::string& app) {
  return run([&](Queries& q) {
    auto stored = q.settings(auth.account_id, app);
    Reply r;
    r.body = {{"data", stored ? Json::parse(*stored) : Json(nullptr)}};
    return r;
  });
}

Reply Service::put_settings(const Auth& auth, const SettingsPut& in) {
  const auto& app = in.app;
  // Absent data means delete. Its size counts as zero, so the delta is minus the old size.
  const std::string text = in.data.value_or("");
  return run([&](Queries& q) {
    // Settings count against the account's storage like records do.
    q.lock_account(auth.account_id);
    auto acc = q.usage(auth.account_id);
    if (!acc) abort_with(Fault::SignedOut, "Signed out");
    auto old = q.settings(auth.account_id, app);
    auto old_size = old ? static_cast<std::int64_t>(old->size()) : 0;
    // Example: old settings of 100 bytes replaced by 40 give a delta of -60, which skips the quota
    // check.
    auto delta = static_cast<std::int64_t>(text.size()) - old_size;
    auto used = acc->used_bytes;
    if (delta > 0 && used + delta > config_.quota_bytes)
      abort_with(Fault::TooLarge,
                 "Your synced notes are over the storage limit. Delete some notes or ink to "
                 "continue syncing.");
    if (!in.data)
      q.delete_settings(auth.account_id, app);
    else
      q.put_settings(auth.account_id, app, text);
    // Usage is clamped at zero and never stored as negative.
    q.set_used_bytes(auth.account_id, std::max<std::int64_t>(0, used + delta));
    return Reply{};
  });
}

// ---- account page ----

std::optional<Account> Service::session_account(const std::string& session) {
  // Same shape check as authenticate, done before any database work.
  if (session.size() != 43 || !is_base64url(session)) return std::nullopt;
  std::optional<Account> out;
  repo_.transaction([&](Queries& q) {
    if (auto row = q.find_web_session(token_hash(session), now_ms()))
      out = Account{row->account_id, row->display_name, row->verified_at};
  });
  return out;
}

Json Service::account_overview(const Account& account) {
  Json out;
  repo_.transaction([&](Queries& q) {
    Json signins = Json::array();
    for (const auto& row : q.signins(account.id))
      signins.push_back({{"id", row.id},
                         {"app", row.app},
                         {"device", row.device},
                         {"createdAt", row.created_at},
                         {"lastUsedAt", row.last_used_at}});
    auto usage = q.usage(account.id);
    out = {
        {"displayName", account.display_name},
        // The page's flow for confirming a destructive action with this
        // account's passkey.
        {"flow", encode_ticket(
                     {{"n", new_token()}, {"t", now_ms()}, {"k", "account"}, {"acc", account.id}})},
        {"signins", std::move(signins)},
        {"vault", q.vault_id(account.id).has_value()},
        {"records", q.record_count(account.id)},
        {"usedBytes", usage ? usage->used_bytes : 0}};
  });
  return out;
}

Reply Service::revoke_signin(const Account& account, const std::string& signin_id) {
  return run([&](Queries& q) {
    // Deletes only a sign-in owned by this account; another account's sign-in id reports not
    // found.
    if (!q.delete_signin_of(signin_id, account.id))
      abort_with(Fault::NotFound, "That computer is not signed in");
    return Reply{};
  });
}

Reply Service::recent_passkey(const Account& account, const std::function<Reply(Queries&)>& fn) {
  // Example: verified at 0 with a window of 300000, the action is refused from now 300000 on;
  // otherwise fn runs in a normal transaction.
  if (account.verified_at + config_.reauth_window_ms <= now_ms())
    return fail(Fault::NeedsPasskey, "Confirm with your passkey to continue.");
  return run(fn);
}

Reply Service::reset_sync(const Account& account) {
  return recent_passkey(account, [&](Queries& q) {
    // Both destructive actions take the account lock, so they wait for any push or refresh in
    // progress on the account.
    q.lock_account(account.id);
    q.reset_sync(account.id);
    return Reply{};
  });
}

Reply Service::delete_account(const Account& account) {
  return recent_passkey(account, [&](Queries& q) {
    q.lock_account(account.id);
    q.delete_account(account.id);
    return Reply{};
  });
}

Reply Service::end_session(const std::string& session) {
  // Deleting a session that does not exist is not an error; the reply always carries an empty
  // session value.
  repo_.transaction([&](Queries& q) { q.delete_web_session(token_hash(session)); });
  Reply r;
  r.session = "";
  return r;
}

std::string Service::create_invite() {
  // The plain code is returned only here; the database keeps its hash and an expiry of
  // invite_ttl_ms from now.
  auto code = base64url_encode(random_bytes(16));
  auto now = now_ms();
  repo_.transaction(
      [&](Queries& q) { q.insert_invite(token_hash(code), now, now + config_.invite_ttl_ms); });
  return code;
}

void Service::ping() {
  repo_.transaction([](Queries& q) { q.ping(); });
}

void Service::cleanup() {
  auto now = now_ms();
  repo_.transaction([&](Queries& q) {
    // The cutoffs are now, the oldest last use a sign-in may keep, and the oldest used refresh
    // token still kept.
    q.cleanup(now, now - config_.signin_idle_ms, now - config_.used_refresh_keep_ms);
  });
}

}  // namespace pws
