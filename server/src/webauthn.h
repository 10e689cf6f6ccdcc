// Verification of WebAuthn registrations (attestation "none") and
// assertions: challenge, origin, RP id hash, flags, signature and counter.
#pragma once

#include <cstdint>
#include <string>

#include "util.h"

namespace pws::webauthn {

// COSE algorithm identifiers the server accepts.
inline constexpr int kEs256 = -7;
inline constexpr int kRs256 = -257;

struct Expected {
  std::string challenge;  // base64url, as sent to the browser
  std::string origin;     // e.g. "https://sync.example.org"
  std::string rp_id;      // e.g. "sync.example.org"
};

struct Registration {
  bool ok = false;
  std::string error;
  std::string credential_id;  // base64url
  std::string public_key;     // base64url of the DER SubjectPublicKeyInfo
  int alg = 0;
  std::uint32_t sign_count = 0;
};

Registration verify_registration(const Bytes& client_data_json, const Bytes& attestation_object,
                                 const Expected& expected);

struct Assertion {
  bool ok = false;
  std::string error;
  std::uint32_t sign_count = 0;
};

Assertion verify_assertion(const Bytes& client_data_json, const Bytes& authenticator_data,
                           const Bytes& signature, const Expected& expected,
                           const std::string& public_key, int alg, std::uint32_t stored_count);

}  // namespace pws::webauthn
