// The readers that turn a request's body and query into a rule's typed
// input: what they refuse and with which fault, and what they make of what
// they accept. The common refusals are also seen through HTTP in the API
// tests' table of bad input.
#include "input.h"

#include <gtest/gtest.h>

#include <functional>

namespace pws {
namespace {

// Turns a reader's Checked result into its Failure, or nullopt when the reader accepted. This lets
// readers of different result types sit in one table.
template <class T>
std::optional<Failure> refusal(const Checked<T>& in) {
  if (in) return std::nullopt;
  return in.failure();
}

// Builds a vault body from its parts. The default salt is 22 base64 characters, which is 16 bytes;
// the 7-byte row instead passes 10 characters.
Json vault(Json kdf, Json check, Json salt = "AAAAAAAAAAAAAAAAAAAAAA") {
  return {{"salt", std::move(salt)}, {"kdf", std::move(kdf)}, {"check", std::move(check)}};
}
// Baseline kdf and check objects; the table's rows change one member of these at a time.
const Json kKdf = {{"name", "PBKDF2-SHA256"}, {"iterations", 600000}};
const Json kCheck = {{"iv", "AAAAAAAAAAAA"}, {"ct", "AAAAAAAAAAAAAAAAAAAAAA"}};

// The updatedAt value is Json so that rows can pass text or numbers out of range. The default ct
// is short enough to stay under the small limit set below.
Json record(Json updated_at, std::string ct = "AAAA") {
  return {{"rid", "AAAA"},
          {"updatedAt", std::move(updated_at)},
          {"vid", "v"},
          {"iv", "AAAA"},
          {"ct", std::move(ct)}};
}

TEST(Input, RefusalsSayWhichFieldAndHowBad) {
  // The limits are made tiny (2 records per push, 8 bytes of ct, 16 bytes of settings) so that
  // short bodies can cross them.
  Config config;
  config.max_records_per_push = 2;
  config.max_record_ct = 8;
  config.settings_limit = 16;
  using Read = std::function<std::optional<Failure>()>;
  // A row holds a deferred read, the Fault kind expected and a fragment that the refusal's message
  // must contain.
  struct Row {
    const char* name;
    Read read;
    Fault fault;
    const char* says;
  };
  // Each helper returns a closure that captures its body by value, so the read runs later inside
  // the loop, under that row's trace.
  auto token = [](Json b) { return [b] { return refusal(read_token(b)); }; };
  auto vault_of = [](Json b) { return [b] { return refusal(read_vault(b)); }; };
  auto push = [config](Json b) {
    return [config, b] { return refusal(read_push(config, "paper-wick", b)); };
  };
  // Since, limit and wait are raw query parameters. An empty {} means the parameter is absent,
  // while "" means it was given empty; the empty-wait row is refused on that difference.
  auto pull = [config](Param since, Param limit, Param wait, std::string app = "paper-wick") {
    return [=] { return refusal(read_pull(config, app, since, limit, wait)); };
  };
  auto login = [](Json b) { return [b] { return refusal(read_login_answer(b)); }; };
  const Json answer = {{"flow", "f"},
                       {"id", "cred"},
                       {"clientDataJSON", "AAAA"},
                       {"authenticatorData", "AAAA"},
                       {"signature", "AAAA"}};
  // Copies a body and sets one member, giving a near-valid variant.
  auto with = [](Json b, const char* key, Json v) {
    b[key] = std::move(v);
    return b;
  };
  const Row rows[] = {
      {"token: a code grant with a refresh token",
       token({{"grant_type", "authorization_code"}, {"refresh_token", "x"}}), Fault::BadRequest,
       "Unknown field \"refresh_token\""},
      {"token: a code grant without its verifier",
       token({{"grant_type", "authorization_code"},
              {"code", "c"},
              {"redirect_uri", "http://127.0.0.1:9/callback"},
              {"app", "paper-wick"}}),
       Fault::BadRequest, "code_verifier"},
      {"token: a refresh token that is no text",
       token({{"grant_type", "refresh_token"}, {"refresh_token", 5}}), Fault::BadRequest,
       "refresh_token is required"},
      {"vault: salt of 7 bytes", vault_of(vault(kKdf, kCheck, "AAAAAAAAAA")), Fault::BadRequest,
       "salt"},
      {"vault: no iterations", vault_of(vault({{"name", "x"}}, kCheck)), Fault::BadRequest,
       "iterations"},
      {"vault: zero iterations", vault_of(vault({{"name", "x"}, {"iterations", 0}}, kCheck)),
       Fault::BadRequest, "iterations"},
      {"vault: too many iterations",
       vault_of(vault({{"name", "x"}, {"iterations", 100000001}}, kCheck)), Fault::BadRequest,
       "iterations"},
      {"vault: iterations past 64 bits",
       vault_of(vault({{"name", "x"}, {"iterations", UINT64_MAX}}, kCheck)), Fault::BadRequest,
       "iterations"},
      {"vault: kdf is a list", vault_of(vault(Json::array(), kCheck)), Fault::BadRequest,
       "kdf must be an object"},
      {"vault: empty kdf name", vault_of(vault({{"name", ""}, {"iterations", 1}}, kCheck)),
       Fault::BadRequest, "kdf.name"},
      {"vault: short check iv",
       vault_of(vault(kKdf, {{"iv", "AAAA"}, {"ct", "AAAAAAAAAAAAAAAAAAAAAA"}})), Fault::BadRequest,
       "check"},
      {"vault: unknown check member", vault_of(vault(kKdf, with(kCheck, "tag", "x"))),
       Fault::BadRequest, "check.tag"},
      {"push: more records than a request may carry",
       push({{"records", {record(1), record(2), record(3)}}}), Fault::TooLarge, "At most 2"},
      {"push: a ct over the limit is too large, not malformed",
       push({{"records", {record(1, "not base64 at all")}}}), Fault::TooLarge, "too large"},
      {"push: updatedAt past 2^53", push({{"records", {record((std::int64_t{1} << 53) + 1)}}}),
       Fault::BadRequest, "updatedAt"},
      {"push: updatedAt as text", push({{"records", {record("5")}}}), Fault::BadRequest,
       "updatedAt"},
      {"push: empty vid", push({{"records", {with(record(1), "vid", "")}}}), Fault::BadRequest,
       "vid"},
      {"push: unknown app before the records",
       [config] {
         // The records member here is a number, yet the refusal names the app. So the app is
         // checked before the records are read.
         return refusal(read_push(config, "other", {{"records", 5}}));
       },
       Fault::BadRequest, "Unknown app"},
      {"pull: empty wait", pull({}, {}, ""), Fault::BadRequest, "wait"},
      {"pull: negative wait", pull({}, {}, "-1"), Fault::BadRequest, "wait"},
      {"pull: a bad wait is named before the app", pull({}, {}, "x", "other"), Fault::BadRequest,
       "wait"},
      {"pull: unknown app", pull({}, {}, {}, "other"), Fault::BadRequest, "Unknown app"},
      {"pull: a limit of seven digits", pull({}, "1000000", {}), Fault::BadRequest, "limit"},
      {"settings: over the limit",
       [config] {
         // The data is a 20-character string, which is past the 16-byte settings limit. The
         // refusal is TooLarge, not BadRequest.
         return refusal(read_settings(config, "paper-wick", {{"data", std::string(20, 'a')}}));
       },
       Fault::TooLarge, "16 bytes"},
      {"signup: a name of spaces",
       [] {
         // A name made only of spaces trims down to nothing and is refused.
         return refusal(read_signup({{"name", "   "}}));
       },
       Fault::BadRequest, "Enter a name"},
      {"signup: a name with a control character",
       [] {
         // A control character inside a name gets the same refusal as an empty name.
         return refusal(read_signup({{"name", "a\x01"}}));
       },
       Fault::BadRequest, "Enter a name"},
      {"login: signature not base64url", login(with(answer, "signature", "a+b")), Fault::BadRequest,
       "malformed"},
      {"login: a user handle that is no text", login(with(answer, "userHandle", 5)),
       Fault::BadRequest, "malformed"},
      {"revoke: no id", [] { return refusal(read_revoke(Json::object())); }, Fault::BadRequest,
       "id is required"},
  };
  // ASSERT_TRUE returns from the whole test, so the first row that is wrongly accepted ends the
  // run there. The message check is a substring match against the row's fragment.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto f = row.read();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->kind, row.fault);
    EXPECT_NE(f->message.find(row.says), std::string::npos) << f->message;
  }
}

TEST(Input, AcceptedInputsAreReadAsTheRulesNeedThem) {
  Config config;
  // The cursor splits at the dot into seq 7 and a generation. A limit of 500 is cut down to 50,
  // and a wait of 3600 is cut down to 60 seconds.
  auto pull = read_pull(config, "paper-wick", "7.AAAAAAAAAAA", "500", "3600");
  ASSERT_TRUE(pull.ok());
  EXPECT_EQ(pull->since.seq, 7);
  EXPECT_EQ(pull->since.generation, "AAAAAAAAAAA");
  EXPECT_EQ(pull->limit, 50) << "a page holds at most 50";
  EXPECT_EQ(pull->wait_s, 60) << "a wait holds at most a minute";
  // An overlong wait is clamped rather than refused, even one with too many digits for 64 bits. By
  // contrast, the table refuses a seven-digit limit while this test clamps a three-digit one.
  for (const char* wait : {"61", "99999999999999999999"})
    EXPECT_EQ(read_pull(config, "paper-wick", {}, {}, wait)->wait_s, 60) << wait;
  // With every parameter absent the read starts at seq 0, uses a full page of 50 and does not
  // wait.
  auto plain = read_pull(config, "paper-wick", {}, {}, {});
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->since.seq, 0);
  EXPECT_EQ(plain->limit, 50);
  EXPECT_EQ(plain->wait_s, 0);

  // A null data clears the settings. An object is kept as compact JSON text with its keys in
  // sorted order.
  auto cleared = read_settings(config, "paper-wick", {{"data", nullptr}});
  ASSERT_TRUE(cleared.ok());
  EXPECT_FALSE(cleared->data.has_value());
  auto kept = read_settings(config, "paper-wick", {{"data", {{"b", 1}, {"a", "x"}}}});
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->data, R"({"a":"x","b":1})");

  // A name is trimmed and cut to 64 characters, whole ones; an invitation
  // code trimmed, and one that is no text is no code.
  std::string long_name = "  " + std::string(63, 'a') + "\xc3\xa9\xc3\xa9  ";
  // Trimming leaves 63 'a' and two two-byte é, which is 65 characters. Cutting to 64 keeps one é
  // whole and never splits its two bytes.
  auto signup = read_signup({{"flow", "f"}, {"name", long_name}, {"invite", " code "}});
  ASSERT_TRUE(signup.ok());
  EXPECT_EQ(signup->name, std::string(63, 'a') + "\xc3\xa9");
  EXPECT_EQ(signup->invite, "code");
  // An invite or flow that is not text is read as empty instead of being refused.
  auto odd_invite = read_signup({{"name", "Ada"}, {"invite", 5}, {"flow", 7}});
  ASSERT_TRUE(odd_invite.ok());
  EXPECT_EQ(odd_invite->invite, "");
  EXPECT_EQ(odd_invite->flow, "") << "a flow that is no text is no page's";

  Json answer = {{"flow", "f"},
                 {"id", "cred"},
                 {"clientDataJSON", "AAEC"},
                 {"authenticatorData", "AAAA"},
                 {"signature", "AAAA"},
                 {"userHandle", nullptr}};
  // A null userHandle means no handle at all. clientDataJSON is base64url-decoded into raw bytes.
  auto login = read_login_answer(answer);
  ASSERT_TRUE(login.ok());
  EXPECT_FALSE(login->user_handle.has_value());
  EXPECT_EQ(login->client_data, (Bytes{0, 1, 2}));
  answer["userHandle"] = "uh";
  EXPECT_EQ(read_login_answer(answer)->user_handle, "uh");

  // A refresh grant is read into the RefreshGrant alternative of the token variant.
  auto grant = read_token({{"grant_type", "refresh_token"}, {"refresh_token", "r"}});
  ASSERT_TRUE(grant.ok());
  EXPECT_EQ(std::get<RefreshGrant>(*grant).token, "r");
}

}  // namespace
}  // namespace pws
