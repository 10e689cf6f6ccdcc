// A software passkey for tests: makes WebAuthn registrations (attestation
// "none", ES256) and assertions the way a browser and authenticator would.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>

#include "util.h"

namespace pws::testing {

struct MadeCredential {
  std::string id;  // base64url
  pws::Bytes client_data_json;
  pws::Bytes attestation_object;
};

struct MadeAssertion {
  std::string id;
  pws::Bytes client_data_json;
  pws::Bytes authenticator_data;
  pws::Bytes signature;
  std::string user_handle;
};

// What a test may spoil on purpose.
struct Tamper {
  std::string type;       // clientData type, when not empty
  std::string origin;     // clientData origin, when not empty
  std::string rp_id;      // hashed into authData, when not empty
  std::string challenge;  // clientData challenge, when not empty
  bool no_user_present = false;
  bool no_user_verified = false;
  bool bad_signature = false;
  std::string fmt = "none";
  std::int64_t counter = -1;  // use this counter instead of the next one
};

class SoftAuthenticator {
 public:
  SoftAuthenticator();
  MadeCredential create(const std::string& challenge, const std::string& origin,
                        const std::string& rp_id, const std::string& user_handle,
                        const Tamper& t = {});
  MadeAssertion get(const std::string& challenge, const std::string& origin,
                    const std::string& rp_id, const Tamper& t = {});
  const std::string& credential_id() const { return id_; }

 private:
  pws::Bytes auth_data(const std::string& rp_id, std::uint8_t flags, std::uint32_t counter,
                       bool with_key);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
  pws::Bytes raw_id_;
  std::string id_;
  std::string user_handle_;
  std::uint32_t counter_ = 0;
};

std::string client_data(const std::string& type, const std::string& challenge,
                        const std::string& origin);

}  // namespace pws::testing
