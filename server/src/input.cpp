/*
 * Turns decoded request bodies and parameters into typed, validated values before the service sees
 * them. Each reader first checks the shape, a JSON object with no members but the listed ones,
 * then each field's type, length and content, and returns the first problem as a message for the
 * user. Limits taken from Config give TooLarge; every other problem gives BadRequest. App ids are
 * checked against the configured list, and a Checked result holds either the value or the Failure.
 */
#include "input.h"

#include <algorithm>

namespace pws {

namespace {

Failure bad(std::string message) { return {Fault::BadRequest, std::move(message)}; }

// A body that is a JSON object with no members but these.
std::optional<Failure> not_an_object(const Json& body,
                                     std::initializer_list<std::string_view> members) {
  if (!body.is_object()) return bad("The body must be a JSON object");
  std::string unknown;
  if (!only_keys(body, members, unknown)) return bad("Unknown field \"" + unknown + "\"");
  return std::nullopt;
}

// max_chars bounds the encoded text before it is decoded; a missing, non-string or over-long
// member yields nullopt.
std::optional<Bytes> b64_member(const Json& obj, const char* key, std::size_t max_chars) {
  auto* s = string_member(obj, key, max_chars);
  if (!s) return std::nullopt;
  return base64url_decode(*s);
}

// A page's flow handle; anything else is no handle, which the rule finds
// expired like any other that is not its own.
std::string flow_of(const Json& body) {
  // SIZE_MAX puts no length bound on the handle; a missing or non-string flow gives an empty
  // handle.
  auto* flow = string_member(body, "flow", SIZE_MAX);
  return flow ? *flow : std::string();
}

bool printable_ascii(std::string_view s) {
  // Keeps only bytes from '!' to '~': spaces, control characters and non-ASCII bytes all fail.
  for (unsigned char c : s)
    if (c < 0x21 || c > 0x7e) return false;
  return true;
}

bool serves_app(const Config& config, std::string_view app) {
  for (const auto& a : config.apps)
    if (a == app) return true;
  return false;
}

std::string trimmed(std::string text) {
  while (!text.empty() && text.front() == ' ') text.erase(0, 1);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

const char* const kMalformedAnswer = "The browser's answer is malformed";

}  // namespace

// 1 to 64 characters: lowercase letters and digits, plus '-', '_' and '.' after the first.
// "notes-2" passes, while ".notes" and "Notes" fail.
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
  // Up to five digits with no leading zero keeps stoi in range and rules out "0" and "08080"; the
  // final check drops 65536 to 99999.
  if (port.size() > 5 || !all_digits(port) || port[0] == '0') return false;
  return std::stoi(std::string(port)) <= 65535;
}

Checked<AuthorizeRequest> read_authorize(const Config& config, AuthorizeRequest r) {
  const char* const unknown_app = "The app asking to sign in is not known.";
  // An ill-formed id and an id the config does not serve give the same message.
  if (!valid_app_id(r.app)) return bad(unknown_app);
  if (!valid_redirect_uri(r.redirect_uri))
    return bad(
        "The app asked to be sent back to an address that is not on this computer "
        "(http://127.0.0.1:PORT/callback). Nothing was sent.");
  if (r.state.empty() || r.state.size() > 512 || !printable_ascii(r.state))
    return bad("The sign-in request is incomplete (state).");
  if (r.code_challenge_method != "S256") return bad("The sign-in request must use PKCE with S256.");
  // A PKCE S256 challenge is a SHA-256 digest, 32 bytes, which is 43 characters in unpadded
  // base64url.
  if (r.code_challenge.size() != 43 || !is_base64url(r.code_challenge))
    return bad("The sign-in request is incomplete (code challenge).");
  // The device name may be empty; only its length, its UTF-8 and control characters are checked.
  if (r.device.size() > 400 || !valid_utf8(r.device) || has_control(r.device))
    return bad("The computer's name in the sign-in request is not readable.");
  if (!serves_app(config, r.app)) return bad(unknown_app);
  return r;
}

Checked<TokenGrant> read_token(const Json& body) {
  // The first pass admits the members of either grant type. Each branch then narrows the list, so
  // a refresh_token member in a code grant is rejected as unknown.
  if (auto f = not_an_object(
          body, {"grant_type", "code", "code_verifier", "redirect_uri", "app", "refresh_token"}))
    return *f;
  auto* grant = string_member(body, "grant_type", 64);
  if (!grant) return bad("grant_type is missing");
  if (*grant == "authorization_code") {
    if (auto f =
            not_an_object(body, {"grant_type", "code", "code_verifier", "redirect_uri", "app"}))
      return *f;
    auto* code = string_member(body, "code", 128);
    auto* verifier = string_member(body, "code_verifier", 128);
    auto* redirect = string_member(body, "redirect_uri", 256);
    auto* app = string_member(body, "app", 64);
    if (!code || !verifier || !redirect || !app)
      return bad("code, code_verifier, redirect_uri and app are required");
    return TokenGrant{CodeGrant{*code, *verifier, *redirect, *app}};
  }
  if (*grant == "refresh_token") {
    if (auto f = not_an_object(body, {"grant_type", "refresh_token"})) return *f;
    auto* token = string_member(body, "refresh_token", 128);
    if (!token) return bad("refresh_token is required");
    return TokenGrant{RefreshGrant{*token}};
  }
  return bad("Unsupported grant_type");
}

Checked<VaultInput> read_vault(const Json& body) {
  if (auto f = not_an_object(body, {"salt", "kdf", "check"})) return *f;
  // Decoding proves the salt is base64url of 8 to 64 bytes; the encoded text, not the bytes, is
  // what gets returned below.
  auto salt = b64_member(body, "salt", 128);
  if (!salt || salt->size() < 8 || salt->size() > 64)
    return bad("salt must be base64url of 8 to 64 bytes");
  // A missing kdf becomes a null Json, which fails the object check rather than throwing.
  const auto& kdf = body.contains("kdf") ? body["kdf"] : Json();
  if (!kdf.is_object()) return bad("kdf must be an object");
  std::string unknown;
  if (!only_keys(kdf, {"name", "iterations"}, unknown))
    return bad("Unknown field \"kdf." + unknown + "\"");
  auto* name = string_member(kdf, "name", 32);
  if (!name || name->empty()) return bad("kdf.name must be a short text");
  auto iterations = integer_member(kdf, "iterations");
  if (!iterations || *iterations < 1 || *iterations > 100000000)
    return bad("kdf.iterations must be a whole number from 1 to 100000000");
  const auto& check = body.contains("check") ? body["check"] : Json();
  if (!check.is_object()) return bad("check must be an object");
  if (!only_keys(check, {"iv", "ct"}, unknown))
    return bad("Unknown field \"check." + unknown + "\"");
  auto iv = b64_member(check, "iv", 64);
  auto ct = b64_member(check, "ct", 1024);
  // A salt, iv and ct that decode are strings in the body, so the get<std::string>() calls below
  // cannot fail.
  if (!iv || iv->size() < 8 || !ct || ct->size() < 16)
    return bad("check must hold base64url iv and ct");
  return VaultInput{body["salt"].get<std::string>(), *name, *iterations,
                    check["iv"].get<std::string>(), check["ct"].get<std::string>()};
}

Checked<std::string> read_app(const Config& config, const std::string& app) {
  if (!serves_app(config, app)) return bad("Unknown app");
  return app;
}

Checked<RecordsPush> read_push(const Config& config, const std::string& app, const Json& body) {
  if (auto f = not_an_object(body, {"records"})) return *f;
  auto checked_app = read_app(config, app);
  if (!checked_app) return checked_app.failure();
  if (!body.contains("records") || !body["records"].is_array())
    return bad("records must be a list");
  const auto& list = body["records"];
  // The count is checked before any record is read, so an oversized list costs no per-record work.
  if (list.size() > config.max_records_per_push)
    return Failure{Fault::TooLarge, "At most " + std::to_string(config.max_records_per_push) +
                                        " records per request"};
  RecordsPush push{app, {}};
  push.records.reserve(list.size());
  for (const auto& rec : list) {
    if (!rec.is_object()) return bad("Each record must be an object");
    std::string unknown;
    if (!only_keys(rec, {"rid", "updatedAt", "vid", "iv", "ct"}, unknown))
      return bad("Unknown record field \"" + unknown + "\"");
    auto* rid = string_member(rec, "rid", 64);
    auto* vid = string_member(rec, "vid", 64);
    auto* iv = string_member(rec, "iv", 64);
    // The ct is read with no bound, then measured against max_record_ct before the base64url
    // check, so an oversized record is reported as TooLarge, not as malformed.
    auto* ct = string_member(rec, "ct", SIZE_MAX);
    if (!rid || rid->empty() || !is_base64url(*rid)) return bad("rid must be base64url");
    // vid must be a non-empty string of up to 64 characters; its characters are not checked.
    if (!vid || vid->empty()) return bad("vid is required");
    if (!iv || iv->empty() || !is_base64url(*iv)) return bad("iv must be base64url");
    if (!ct) return bad("ct must be base64url");
    if (ct->size() > config.max_record_ct) return Failure{Fault::TooLarge, "A record is too large"};
    if (!is_base64url(*ct)) return bad("ct must be base64url");
    auto updated_at = integer_member(rec, "updatedAt");
    // Up to 2^53, which a double and a JavaScript number hold exactly.
    if (!updated_at || *updated_at < 0 || *updated_at > (std::int64_t{1} << 53))
      return bad("updatedAt must be a whole number of milliseconds");
    push.records.push_back({*rid, *vid, *iv, *ct, *updated_at});
  }
  return push;
}

Checked<RecordsPull> read_pull(const Config& config, const std::string& app, const Param& since,
                               const Param& limit, const Param& wait) {
  RecordsPull pull;
  if (wait) {
    // Whole seconds; a larger number than 60 is taken as 60.
    if (!all_digits(*wait)) return bad("wait must be a whole number of seconds from 0 to 60");
    // Over three digits is taken as 60 without calling stoi, so no length overflows. "5" gives 5,
    // and "90" and "12345" both give 60. wait is checked before the app, so a bad wait is reported
    // even for an unknown app.
    pull.wait_s = wait->size() > 3 ? 60 : std::min(60, std::stoi(*wait));
  }
  auto checked_app = read_app(config, app);
  if (!checked_app) return checked_app.failure();
  pull.app = app;
  if (since) {
    auto parsed = parse_cursor(*since);
    if (!parsed) return bad("since is not a cursor");
    pull.since = *parsed;
  }
  if (limit) {
    // Six digits at most keeps stoll small; the value is then capped at 50, so "200" gives 50, and
    // "0" fails the check below.
    if (!all_digits(*limit) || limit->size() > 6) return bad("limit must be a whole number");
    pull.limit = std::min<std::int64_t>(std::stoll(*limit), 50);
    if (pull.limit < 1) return bad("limit must be at least 1");
  }
  return pull;
}

Checked<SettingsPut> read_settings(const Config& config, const std::string& app, const Json& body) {
  if (auto f = not_an_object(body, {"data"})) return *f;
  auto checked_app = read_app(config, app);
  if (!checked_app) return checked_app.failure();
  // A missing data member is an error, while an explicit null gives a SettingsPut with no text.
  if (!body.contains("data")) return bad("data is required");
  const auto& data = body["data"];
  if (data.is_null()) return SettingsPut{app, std::nullopt};
  auto text = data.dump();
  // The limit applies to the re-serialised JSON, not to the bytes the client sent.
  if (text.size() > config.settings_limit)
    return Failure{Fault::TooLarge,
                   "Settings are limited to " + std::to_string(config.settings_limit) + " bytes"};
  return SettingsPut{app, std::move(text)};
}

Checked<SignupRequest> read_signup(const Json& body) {
  if (auto f = not_an_object(body, {"flow", "name", "invite"})) return *f;
  const char* const no_name = "Enter a name for your account.";
  auto* name_p = string_member(body, "name", 256);
  if (!name_p) return bad(no_name);
  auto name = trimmed(*name_p);
  // Trimming comes first, so a name of only spaces counts as no name.
  if (name.empty() || !valid_utf8(name) || has_control(name)) return bad(no_name);
  // Whether a code is needed, and whether it is good, is the rule's.
  auto* invite = string_member(body, "invite", 128);
  // The name is cut with utf8_prefix at 64, so a multi-byte character is not split; a missing
  // invite gives an empty code.
  return SignupRequest{flow_of(body), utf8_prefix(name, 64), invite ? trimmed(*invite) : ""};
}

Checked<RegisterAnswer> read_register_answer(const Json& body) {
  if (auto f = not_an_object(body, {"flow", "id", "clientDataJSON", "attestationObject"}))
    return *f;
  auto* id = string_member(body, "id", 2048);
  auto cdj = b64_member(body, "clientDataJSON", 8192);
  auto att = b64_member(body, "attestationObject", 32768);
  // A missing member, an over-long one and one that does not decode all give the same message.
  if (!id || !cdj || !att) return bad(kMalformedAnswer);
  return RegisterAnswer{flow_of(body), *id, std::move(*cdj), std::move(*att)};
}

Checked<std::string> read_login_request(const Json& body) {
  if (auto f = not_an_object(body, {"flow"})) return *f;
  return flow_of(body);
}

Checked<LoginAnswer> read_login_answer(const Json& body) {
  if (auto f = not_an_object(
          body, {"flow", "id", "clientDataJSON", "authenticatorData", "signature", "userHandle"}))
    return *f;
  auto* id = string_member(body, "id", 2048);
  auto cdj = b64_member(body, "clientDataJSON", 8192);
  auto ad = b64_member(body, "authenticatorData", 8192);
  auto sig = b64_member(body, "signature", 2048);
  if (!id || !cdj || !ad || !sig) return bad(kMalformedAnswer);
  std::optional<std::string> user_handle;
  // An absent or null userHandle gives no handle; any other value must be a string of up to 256
  // characters, kept as text without decoding.
  if (body.contains("userHandle") && !body["userHandle"].is_null()) {
    auto* uh = string_member(body, "userHandle", 256);
    if (!uh) return bad(kMalformedAnswer);
    user_handle = *uh;
  }
  return LoginAnswer{flow_of(body),   *id,        std::move(*cdj), std::move(*ad),
                     std::move(*sig), user_handle};
}

Checked<std::string> read_revoke(const Json& body) {
  if (auto f = not_an_object(body, {"id"})) return *f;
  // Up to 64 characters of any content, the empty string included.
  auto* id = string_member(body, "id", 64);
  if (!id) return bad("id is required");
  return *id;
}

}  // namespace pws
