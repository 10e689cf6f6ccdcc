/*
 * Checks WebAuthn ceremonies for the server. Both paths first check clientDataJSON against the
 * expected type, challenge and origin, then parse the authenticator data for the RP id hash, the
 * presence and verification flags and the signature counter. Registration also reads the
 * credential id and COSE public key, turns the key into an OpenSSL key, and returns it as
 * base64url DER SubjectPublicKeyInfo for storage. An assertion rebuilds that stored key, checks
 * the signature over the authenticator data followed by the client data's SHA-256, and requires
 * the counter to advance. A failure leaves ok false and a user-facing message in error.
 */
#include "webauthn.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>

#include "cbor_decode.h"
#include "json_limits.h"

namespace pws::webauthn {

namespace {

constexpr std::uint8_t kFlagUserPresent = 0x01;
constexpr std::uint8_t kFlagUserVerified = 0x04;
constexpr std::uint8_t kFlagAttested = 0x40;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// What a non-integer item's integer() yields is left to cbor::Item. A missing item gives nullopt.
std::optional<std::int64_t> int_value(const cbor::Item* item) {
  if (!item) return std::nullopt;
  return item->integer();
}

// Only a CBOR byte string qualifies, and its bytes are copied out.
std::optional<Bytes> byte_value(const cbor::Item* item) {
  if (!item || item->type != cbor::Item::Type::Bytes) return std::nullopt;
  auto* p = reinterpret_cast<const std::uint8_t*>(item->data.data());
  return Bytes(p, p + item->data.size());
}

// The public key of a COSE_Key map as an OpenSSL key.
PkeyPtr cose_to_pkey(const cbor::Item& key, int& alg, std::string& error) {
  // COSE map labels 1 and 3 hold the key type and the algorithm. alg is set before the key itself
  // is checked.
  auto kty = int_value(key.find(std::int64_t{1}));
  auto a = int_value(key.find(std::int64_t{3}));
  if (!kty || !a) {
    error = "The passkey's public key is malformed";
    return nullptr;
  }
  alg = static_cast<int>(*a);
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(),
                                                                      OSSL_PARAM_BLD_free);
  const char* type = nullptr;
  Bytes point;
  std::unique_ptr<BIGNUM, decltype(&BN_free)> n(nullptr, BN_free), e(nullptr, BN_free);
  // An EC2 key (kty 2) with ES256 must name curve 1 (P-256) and carry 32-byte x and y coordinates.
  if (*kty == 2 && alg == kEs256) {
    auto crv = int_value(key.find(std::int64_t{-1}));
    auto x = byte_value(key.find(std::int64_t{-2}));
    auto y = byte_value(key.find(std::int64_t{-3}));
    if (!crv || *crv != 1 || !x || !y || x->size() != 32 || y->size() != 32) {
      error = "The passkey's public key is not a P-256 key";
      return nullptr;
    }
    // Uncompressed point form for OpenSSL is 0x04 followed by x and y, 65 bytes in all.
    point.push_back(0x04);
    point.insert(point.end(), x->begin(), x->end());
    point.insert(point.end(), y->begin(), y->end());
    type = "EC";
    OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                     point.size());
  } else if (*kty == 3 && alg == kRs256) {
    auto nb = byte_value(key.find(std::int64_t{-1}));
    auto eb = byte_value(key.find(std::int64_t{-2}));
    // Labels -1 and -2 are the modulus and exponent. The modulus must be 256 to 1024 bytes (2048
    // to 8192 bits), and the exponent 1 to 8 bytes.
    if (!nb || !eb || nb->size() < 256 || nb->size() > 1024 || eb->empty() || eb->size() > 8) {
      error = "The passkey's public key is not a usable RSA key";
      return nullptr;
    }
    n.reset(BN_bin2bn(nb->data(), static_cast<int>(nb->size()), nullptr));
    e.reset(BN_bin2bn(eb->data(), static_cast<int>(eb->size()), nullptr));
    type = "RSA";
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get());
  } else {
    error = "This kind of passkey is not supported";
    return nullptr;
  }
  // A failed push would leave params null, and that case is caught with the other failures below.
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()),
                                                                 OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* pkey = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    error = "The passkey's public key is not valid";
    return nullptr;
  }
  return PkeyPtr(pkey);
}

// SHA-256 is used for both algorithms. An ECDSA signature is taken in DER form, as WebAuthn sends
// it, and RSA uses OpenSSL's default PKCS#1 v1.5 padding.
bool verify_signature(EVP_PKEY* key, const Bytes& data, const Bytes& sig) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1)
    return false;
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), data.data(), data.size()) == 1;
}

// Checks clientDataJSON: type, challenge, origin, not cross-origin.
bool check_client_data(const Bytes& cdj, const char* type, const Expected& expected,
                       std::string& error) {
  auto parsed = parse_json(std::string_view(reinterpret_cast<const char*>(cdj.data()), cdj.size()));
  const Json& c = parsed.value;
  if (!parsed.ok || !c.is_object() || !c.contains("type") || !c["type"].is_string() ||
      !c.contains("challenge") || !c["challenge"].is_string() || !c.contains("origin") ||
      !c["origin"].is_string()) {
    error = "The browser's answer is malformed";
    return false;
  }
  if (c["type"] != type) {
    error = "The browser's answer is of the wrong type";
    return false;
  }
  // The challenge is compared in constant time against the base64url text that was sent.
  if (!constant_time_equal(c["challenge"].get<std::string>(), expected.challenge)) {
    error = "The sign-in challenge does not match";
    return false;
  }
  if (c["origin"] != expected.origin) {
    error = "The passkey was used from another site";
    return false;
  }
  // Only an explicit true is refused; a missing or false crossOrigin passes.
  if (c.contains("crossOrigin") && c["crossOrigin"] == true) {
    error = "The passkey was used from another site";
    return false;
  }
  return true;
}

struct AuthData {
  std::uint8_t flags = 0;
  std::uint32_t sign_count = 0;
  Bytes credential_id;
  std::optional<cbor::Item> key;
};

bool parse_auth_data(const Bytes& ad, const Expected& expected, bool want_key, AuthData& out,
                     std::string& error) {
  // 37 bytes is the fixed head: a 32-byte RP id hash, 1 flags byte and a 4-byte counter.
  if (ad.size() < 37) {
    error = "The authenticator data is too short";
    return false;
  }
  auto rp_hash = sha256(expected.rp_id);
  if (!std::equal(rp_hash.begin(), rp_hash.end(), ad.begin())) {
    error = "The passkey belongs to another site";
    return false;
  }
  out.flags = ad[32];
  // The counter is big-endian. For example, bytes 00 00 01 02 give 258.
  out.sign_count = (std::uint32_t(ad[33]) << 24) | (std::uint32_t(ad[34]) << 16) |
                   (std::uint32_t(ad[35]) << 8) | ad[36];
  if (!(out.flags & kFlagUserPresent)) {
    error = "The passkey did not confirm that a user was present";
    return false;
  }
  // Every sign-in asks for user verification (a PIN, fingerprint or face),
  // so a passkey on a stolen, unlocked device is not enough.
  if (!(out.flags & kFlagUserVerified)) {
    error = "The passkey did not verify you (with a PIN, fingerprint or face). Try again.";
    return false;
  }
  // An assertion needs nothing past the fixed head, and any extension bytes are ignored.
  if (!want_key) return true;
  // Attested credential data starts with a 16-byte AAGUID and a 2-byte id length, hence the
  // minimum of 37 + 18 bytes.
  if (!(out.flags & kFlagAttested) || ad.size() < 37 + 18) {
    error = "The new passkey sent no credential";
    return false;
  }
  std::size_t pos = 37 + 16;
  std::size_t len = (std::size_t(ad[pos]) << 8) | ad[pos + 1];
  pos += 2;
  // For example, a length of 0x0010 needs 16 id bytes after position 55 before the key begins.
  if (len == 0 || len > 1023 || pos + len > ad.size()) {
    error = "The credential id is malformed";
    return false;
  }
  out.credential_id.assign(ad.begin() + pos, ad.begin() + pos + len);
  pos += len;
  std::size_t used = 0;
  std::string why;
  // The COSE key is decoded from what follows the id. Bytes after the key map are left unread.
  out.key = cbor::decode(ad.data() + pos, ad.size() - pos, used, why);
  if (!out.key || out.key->type != cbor::Item::Type::Map) {
    error = "The passkey's public key is malformed";
    if (!why.empty()) error += " (" + why + ")";
    return false;
  }
  return true;
}

}  // namespace

Registration verify_registration(const Bytes& client_data_json, const Bytes& attestation_object,
                                 const Expected& expected) {
  Registration r;
  if (!check_client_data(client_data_json, "webauthn.create", expected, r.error)) return r;
  std::size_t used = 0;
  std::string why;
  auto att = cbor::decode(attestation_object.data(), attestation_object.size(), used, why);
  // The attestation object must be one CBOR map that uses every byte.
  if (!att || att->type != cbor::Item::Type::Map || used != attestation_object.size()) {
    r.error = "The attestation is malformed";
    if (!why.empty()) r.error += " (" + why + ")";
    return r;
  }
  auto* fmt = att->find("fmt");
  // Only format "none" is accepted, so the attestation statement is never examined.
  if (!fmt || fmt->type != cbor::Item::Type::Text || fmt->data != "none") {
    r.error = "Only attestation \"none\" is accepted";
    return r;
  }
  auto ad = byte_value(att->find("authData"));
  if (!ad) {
    r.error = "The attestation has no authenticator data";
    return r;
  }
  AuthData parsed;
  if (!parse_auth_data(*ad, expected, true, parsed, r.error)) return r;
  int alg = 0;
  auto pkey = cose_to_pkey(*parsed.key, alg, r.error);
  if (!pkey) return r;
  unsigned char* der = nullptr;
  // i2d_PUBKEY allocates der because it starts null. It is encoded before OPENSSL_free releases
  // it.
  int der_len = i2d_PUBKEY(pkey.get(), &der);
  if (der_len <= 0) {
    r.error = "The passkey's public key is not valid";
    return r;
  }
  r.public_key = base64url_encode(der, static_cast<std::size_t>(der_len));
  OPENSSL_free(der);
  r.credential_id = base64url_encode(parsed.credential_id);
  r.alg = alg;
  r.sign_count = parsed.sign_count;
  r.ok = true;
  return r;
}

Assertion verify_assertion(const Bytes& client_data_json, const Bytes& authenticator_data,
                           const Bytes& signature, const Expected& expected,
                           const std::string& public_key, int alg, std::uint32_t stored_count) {
  Assertion a;
  if (!check_client_data(client_data_json, "webauthn.get", expected, a.error)) return a;
  AuthData parsed;
  if (!parse_auth_data(authenticator_data, expected, false, parsed, a.error)) return a;
  auto der = base64url_decode(public_key);
  // Only the two accepted algorithms are tried. A stored key that fails to decode is reported the
  // same way.
  if (!der || (alg != kEs256 && alg != kRs256)) {
    a.error = "The stored passkey is unusable";
    return a;
  }
  const unsigned char* p = der->data();
  PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())));
  if (!key) {
    a.error = "The stored passkey is unusable";
    return a;
  }
  // The signed message is the raw authenticator data followed by SHA-256 of the exact
  // clientDataJSON bytes.
  Bytes signed_data = authenticator_data;
  auto cd_hash = sha256(client_data_json);
  signed_data.insert(signed_data.end(), cd_hash.begin(), cd_hash.end());
  if (!verify_signature(key.get(), signed_data, signature)) {
    a.error = "The passkey's signature is not valid";
    return a;
  }
  // A counter that does not move forward hints at a cloned authenticator.
  // Authenticators that keep no counter send 0 every time.
  if ((parsed.sign_count != 0 || stored_count != 0) && parsed.sign_count <= stored_count) {
    a.error = "This passkey's counter went backwards; it may have been copied";
    return a;
  }
  // The new count is returned for the caller to store as the next stored_count.
  a.sign_count = parsed.sign_count;
  a.ok = true;
  return a;
}

}  // namespace pws::webauthn
