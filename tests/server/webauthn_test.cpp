// Passkey checks, with a software authenticator standing in for the browser.
#include "webauthn.h"

#include <gtest/gtest.h>

#include "cbor_decode.h"
#include "soft_authenticator.h"

namespace pws::testing {
namespace {

// Every credential and assertion in these tests uses this challenge, origin and rp id unless a
// Tamper field overrides one of them.
const webauthn::Expected kExpected{"Y2hhbGxlbmdlLWNoYWxsZW5nZS0xMjM0NTY3ODkw",
                                   "https://sync.example.org", "sync.example.org"};

TEST(WebAuthn, RegistrationChecks) {
  struct Row {
    const char* name;
    Tamper t;
    // An empty error means the row must be accepted; otherwise the text must appear inside the
    // verifier's error.
    const char* error;  // empty: accepted
  };
  const Row rows[] = {
      {"good", {}, ""},
      {"other challenge", {.challenge = "b3RoZXI"}, "challenge"},
      {"other origin", {.origin = "https://evil.example"}, "another site"},
      {"other rp id", {.rp_id = "evil.example"}, "another site"},
      {"get instead of create", {.type = "webauthn.get"}, "wrong type"},
      {"no user present", {.no_user_present = true}, "present"},
      {"no user verification", {.no_user_verified = true}, "verify you"},
      {"packed attestation", {.fmt = "packed"}, "none"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh key per row keeps ids and counters independent between rows.
    SoftAuthenticator key;
    auto made = key.create(kExpected.challenge, kExpected.origin, kExpected.rp_id, "dXNlcg", row.t);
    auto r =
        webauthn::verify_registration(made.client_data_json, made.attestation_object, kExpected);
    EXPECT_EQ(r.ok, std::string(row.error).empty()) << r.error;
    if (r.ok) {
      // An accepted registration must report the id the authenticator made and the ES256
      // algorithm.
      EXPECT_EQ(r.credential_id, key.credential_id());
      EXPECT_EQ(r.alg, webauthn::kEs256);
    } else {
      EXPECT_NE(r.error.find(row.error), std::string::npos) << r.error;
    }
  }
}

TEST(WebAuthn, AssertionChecksSignatureAndCounter) {
  // One registration serves all rows; each row sets its own counter, so the key's internal counter
  // never matters, and stored stands for the counter the server saved last.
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
  // A new counter must exceed the stored one, except when both are zero; 3 or 4 against a stored 4
  // fails. The spoiled rows use 9 so only the spoiled check can fail.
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
      {"no user verification", {.no_user_verified = true, .counter = 9}, 4, "verify you"},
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
  // The other key's default assertion counter is 1 against a stored 0, so the counter passes and
  // only the foreign signature can cause the refusal.
  other.create(kExpected.challenge, kExpected.origin, kExpected.rp_id, "dXNlcg");
  auto a = other.get(kExpected.challenge, kExpected.origin, kExpected.rp_id);
  EXPECT_FALSE(webauthn::verify_assertion(a.client_data_json, a.authenticator_data, a.signature,
                                          kExpected, reg.public_key, reg.alg, 0)
                   .ok);
}

TEST(WebAuthn, MalformedInputIsRefusedNotCrashed) {
  Bytes junk = {0xa1, 0x63, 'f', 'm', 't', 0xff};
  Bytes cdj = {'{', '}'};
  // Each malformed input must yield a refusal with ok false rather than a crash.
  EXPECT_FALSE(webauthn::verify_registration(cdj, junk, kExpected).ok);
  EXPECT_FALSE(webauthn::verify_registration({}, {}, kExpected).ok);
  // Empty client data, authenticator data and signature, with an empty public key.
  EXPECT_FALSE(webauthn::verify_assertion({}, {}, {}, kExpected, "", webauthn::kEs256, 0).ok);
  // Truncated attestation objects at every length.
  SoftAuthenticator key;
  auto made = key.create(kExpected.challenge, kExpected.origin, kExpected.rp_id, "dXNlcg");
  // Every prefix of a valid attestation object, from empty up to one byte short, must be refused.
  for (std::size_t n = 0; n < made.attestation_object.size(); ++n) {
    Bytes cut(made.attestation_object.begin(), made.attestation_object.begin() + n);
    EXPECT_FALSE(webauthn::verify_registration(made.client_data_json, cut, kExpected).ok);
  }
}

// Untrusted CBOR: every declared length and count is checked against the
// bytes that are left before anything is allocated for it.
TEST(Cbor, RefusesHostileHeaders) {
  struct Row {
    const char* name;
    Bytes data;
    const char* error;
  };
  Bytes deep(20, 0x81);  // twenty nested one-element arrays
  deep.push_back(0x00);
  // Each row names the hostile header it tests and the text its error must contain.
  const Row rows[] = {
      {"array of 2^28 elements", {0x9a, 0x10, 0x00, 0x00, 0x00}, "count"},
      {"array of 2^64-1 elements", {0x9b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, "count"},
      {"map of 2^31 pairs", {0xba, 0x80, 0x00, 0x00, 0x00, 0x01, 0x02}, "count"},
      {"map of two pairs in two bytes", {0xa2, 0x01, 0x02}, "count"},
      {"byte string of 2 GiB", {0x5a, 0x7f, 0xff, 0xff, 0xff, 0x00}, "longer"},
      {"text of 2^64-1 bytes", {0x7b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, "longer"},
      {"indefinite array", {0x9f, 0x01, 0xff}, "indefinite"},
      {"indefinite map", {0xbf, 0x01, 0x02, 0xff}, "indefinite"},
      {"indefinite byte string", {0x5f, 0x41, 0x00, 0xff}, "indefinite"},
      {"nested too deep", deep, "nested"},
      {"tag", {0xc0, 0x60}, "tags"},
      {"half float", {0xf9, 0x00, 0x00}, "only false"},
      {"reserved header", {0x1c}, "reserved"},
      {"repeated map key", {0xa2, 0x01, 0x00, 0x01, 0x00}, "repeats"},
      {"length cut short", {0x19, 0x01}, "ends early"},
      {"empty", {}, "ends early"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::size_t used = 0;
    std::string error;
    // decode returns a falsy result on failure and writes the reason to error; used is an output
    // too.
    EXPECT_FALSE(cbor::decode(row.data.data(), row.data.size(), used, error));
    EXPECT_NE(error.find(row.error), std::string::npos) << error;
  }
}

TEST(Cbor, ReadsTheSubsetPasskeysUse) {
  // {"fmt": "none", 1: -1, -2: h'0102', "x": [true, null]} followed by a byte
  // that is not part of the item.
  const Bytes data = {0xa4, 0x63, 'f',  'm',  't',  0x64, 'n', 'o',  'n',  'e',  0x01,
                      0x20, 0x21, 0x42, 0x01, 0x02, 0x61, 'x', 0x82, 0xf5, 0xf6, 0xff};
  std::size_t used = 0;
  std::string error;
  auto item = cbor::decode(data.data(), data.size(), used, error);
  ASSERT_TRUE(item) << error;
  // used counts only the bytes of the item, so the trailing byte is left out.
  EXPECT_EQ(used, data.size() - 1);
  ASSERT_TRUE(item->find("fmt"));
  EXPECT_EQ(item->find("fmt")->data, "none");
  // find takes either a text key or an int64 key, matching how CBOR maps mix both.
  EXPECT_EQ(item->find(std::int64_t{1})->integer(), -1);
  EXPECT_EQ(item->find(std::int64_t{-2})->data, std::string_view("\x01\x02", 2));
  EXPECT_EQ(item->find("x")->items.size(), 2u);
  EXPECT_EQ(item->find("missing"), nullptr);
  // The 64-bit edges of integers.
  const Bytes low = {0x3b, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(cbor::decode(low.data(), low.size(), used, error)->integer(), INT64_MIN);
  const Bytes too_low = {0x3b, 0x80, 0, 0, 0, 0, 0, 0, 0};
  // A negative value below the int64 range decodes, but integer() gives nullopt instead of
  // wrapping.
  EXPECT_EQ(cbor::decode(too_low.data(), too_low.size(), used, error)->integer(), std::nullopt);
}

TEST(WebAuthn, HostileAttestationIsRefusedWithoutAllocating) {
  // {"fmt": "none", "attStmt": <array of 2^28 elements>, ...}: the header
  // alone once made the parser allocate gigabytes.
  Bytes att = {0xa3, 0x63, 'f', 'm', 't', 0x64, 'n',  'o',  'n',  'e',  0x67, 'a',
               't',  't',  'S', 't', 'm', 't',  0x9a, 0x10, 0x00, 0x00, 0x00};
  // The client data is valid, so the refusal must come from the count check in the attestation
  // header.
  auto cdj = client_data("webauthn.create", kExpected.challenge, kExpected.origin);
  auto r = webauthn::verify_registration(Bytes(cdj.begin(), cdj.end()), att, kExpected);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("count is larger than the data"), std::string::npos) << r.error;
}

}  // namespace
}  // namespace pws::testing
