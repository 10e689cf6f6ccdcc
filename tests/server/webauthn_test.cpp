// Passkey checks, with a software authenticator standing in for the browser.
#include "webauthn.h"

#include <gtest/gtest.h>

#include "soft_authenticator.h"

namespace pws::testing {
namespace {

const webauthn::Expected kExpected{"Y2hhbGxlbmdlLWNoYWxsZW5nZS0xMjM0NTY3ODkw",
                                   "https://sync.example.org", "sync.example.org"};

TEST(WebAuthn, RegistrationChecks) {
  struct Row {
    const char* name;
    Tamper t;
    const char* error;  // empty: accepted
  };
  const Row rows[] = {
      {"good", {}, ""},
      {"other challenge", {.challenge = "b3RoZXI"}, "challenge"},
      {"other origin", {.origin = "https://evil.example"}, "another site"},
      {"other rp id", {.rp_id = "evil.example"}, "another site"},
      {"get instead of create", {.type = "webauthn.get"}, "wrong type"},
      {"no user present", {.no_user_present = true}, "present"},
      {"packed attestation", {.fmt = "packed"}, "none"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SoftAuthenticator key;
    auto made = key.create(kExpected.challenge, kExpected.origin, kExpected.rp_id, "dXNlcg", row.t);
    auto r =
        webauthn::verify_registration(made.client_data_json, made.attestation_object, kExpected);
    EXPECT_EQ(r.ok, std::string(row.error).empty()) << r.error;
    if (r.ok) {
      EXPECT_EQ(r.credential_id, key.credential_id());
      EXPECT_EQ(r.alg, webauthn::kEs256);
    } else {
      EXPECT_NE(r.error.find(row.error), std::string::npos) << r.error;
    }
  }
}

TEST(WebAuthn, AssertionChecksSignatureAndCounter) {
  SoftAuthenticator key;
  auto made = key.create(kExpected.challenge, kExpected.origin, kExpected.rp_id, "dXNlcg");
  auto reg =
      webauthn::verify_registration(made.client_data_json, made.attestation_object, kExpected);
  ASSERT_TRUE(reg.ok) << reg.error;
  struct Row {
    const char* name;
    Tamper t;
    std::uint32_t stored;
    const char* error;
  };
  const Row rows[] = {
      {"good", {.counter = 5}, 4, ""},
      {"counterless authenticator", {.counter = 0}, 0, ""},
      {"counter went back", {.counter = 3}, 4, "counter"},
      {"counter stood still", {.counter = 4}, 4, "counter"},
      {"bad signature", {.bad_signature = true, .counter = 9}, 4, "signature"},
      {"other origin",
       {.origin = "https://sync.example.org.evil", .counter = 9},
       4,
       "another site"},
      {"other rp id", {.rp_id = "example.org", .counter = 9}, 4, "another site"},
      {"other challenge", {.challenge = "eHh4", .counter = 9}, 4, "challenge"},
      {"create instead of get", {.type = "webauthn.create", .counter = 9}, 4, "wrong type"},
      {"no user present", {.no_user_present = true, .counter = 9}, 4, "present"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto a = key.get(kExpected.challenge, kExpected.origin, kExpected.rp_id, row.t);
    auto r = webauthn::verify_assertion(a.client_data_json, a.authenticator_data, a.signature,
                                        kExpected, reg.public_key, reg.alg, row.stored);
    EXPECT_EQ(r.ok, std::string(row.error).empty()) << r.error;
    if (!r.ok) {
      EXPECT_NE(r.error.find(row.error), std::string::npos) << r.error;
    }
  }
  // Another key's signature fails against this credential.
  SoftAuthenticator other;
  other.create(kExpected.challenge, kExpected.origin, kExpected.rp_id, "dXNlcg");
  auto a = other.get(kExpected.challenge, kExpected.origin, kExpected.rp_id);
  EXPECT_FALSE(webauthn::verify_assertion(a.client_data_json, a.authenticator_data, a.signature,
                                          kExpected, reg.public_key, reg.alg, 0)
                   .ok);
}

TEST(WebAuthn, MalformedInputIsRefusedNotCrashed) {
  Bytes junk = {0xa1, 0x63, 'f', 'm', 't', 0xff};
  Bytes cdj = {'{', '}'};
  EXPECT_FALSE(webauthn::verify_registration(cdj, junk, kExpected).ok);
  EXPECT_FALSE(webauthn::verify_registration({}, {}, kExpected).ok);
  EXPECT_FALSE(webauthn::verify_assertion({}, {}, {}, kExpected, "", webauthn::kEs256, 0).ok);
  // Truncated attestation objects at every length.
  SoftAuthenticator key;
  auto made = key.create(kExpected.challenge, kExpected.origin, kExpected.rp_id, "dXNlcg");
  for (std::size_t n = 0; n < made.attestation_object.size(); ++n) {
    Bytes cut(made.attestation_object.begin(), made.attestation_object.begin() + n);
    EXPECT_FALSE(webauthn::verify_registration(made.client_data_json, cut, kExpected).ok);
  }
}

}  // namespace
}  // namespace pws::testing
