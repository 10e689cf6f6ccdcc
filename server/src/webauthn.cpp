#include "webauthn.h"

#include <cbor.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>

#include "json_limits.h"

namespace pws::webauthn {

namespace {

constexpr std::uint8_t kFlagUserPresent = 0x01;
constexpr std::uint8_t kFlagAttested = 0x40;

struct CborFree {
  void operator()(cbor_item_t* item) const { cbor_decref(&item); }
};
using CborPtr = std::unique_ptr<cbor_item_t, CborFree>;
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Loads exactly one CBOR item from the front of data; `used` gets its length.
CborPtr load_cbor(const std::uint8_t* data, std::size_t size, std::size_t& used) {
  cbor_load_result result{};
  cbor_item_t* item = cbor_load(data, size, &result);
  if (!item || result.error.code != CBOR_ERR_NONE) {
    if (item) cbor_decref(&item);
    return nullptr;
  }
  used = result.read;
  return CborPtr(item);
}

cbor_item_t* map_get_text(cbor_item_t* map, const std::string& key) {
  if (!cbor_isa_map(map) || !cbor_map_is_definite(map)) return nullptr;
  auto* pairs = cbor_map_handle(map);
  for (std::size_t i = 0; i < cbor_map_size(map); ++i) {
    auto* k = pairs[i].key;
    if (cbor_isa_string(k) && cbor_string_is_definite(k) &&
        std::string(reinterpret_cast<const char*>(cbor_string_handle(k)), cbor_string_length(k)) ==
            key)
      return pairs[i].value;
  }
  return nullptr;
}

std::optional<std::int64_t> int_value(cbor_item_t* item) {
  if (!item) return std::nullopt;
  if (cbor_isa_uint(item)) return static_cast<std::int64_t>(cbor_get_int(item));
  if (cbor_isa_negint(item)) return -1 - static_cast<std::int64_t>(cbor_get_int(item));
  return std::nullopt;
}

cbor_item_t* map_get_int(cbor_item_t* map, std::int64_t key) {
  if (!cbor_isa_map(map) || !cbor_map_is_definite(map)) return nullptr;
  auto* pairs = cbor_map_handle(map);
  for (std::size_t i = 0; i < cbor_map_size(map); ++i) {
    auto k = int_value(pairs[i].key);
    if (k && *k == key) return pairs[i].value;
  }
  return nullptr;
}

std::optional<Bytes> byte_value(cbor_item_t* item) {
  if (!item || !cbor_isa_bytestring(item) || !cbor_bytestring_is_definite(item))
    return std::nullopt;
  auto* p = cbor_bytestring_handle(item);
  return Bytes(p, p + cbor_bytestring_length(item));
}

// The public key of a COSE_Key map as an OpenSSL key.
PkeyPtr cose_to_pkey(cbor_item_t* key, int& alg, std::string& error) {
  auto kty = int_value(map_get_int(key, 1));
  auto a = int_value(map_get_int(key, 3));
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
  if (*kty == 2 && alg == kEs256) {
    auto crv = int_value(map_get_int(key, -1));
    auto x = byte_value(map_get_int(key, -2));
    auto y = byte_value(map_get_int(key, -3));
    if (!crv || *crv != 1 || !x || !y || x->size() != 32 || y->size() != 32) {
      error = "The passkey's public key is not a P-256 key";
      return nullptr;
    }
    point.push_back(0x04);
    point.insert(point.end(), x->begin(), x->end());
    point.insert(point.end(), y->begin(), y->end());
    type = "EC";
    OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                     point.size());
  } else if (*kty == 3 && alg == kRs256) {
    auto nb = byte_value(map_get_int(key, -1));
    auto eb = byte_value(map_get_int(key, -2));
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
  if (!constant_time_equal(c["challenge"].get<std::string>(), expected.challenge)) {
    error = "The sign-in challenge does not match";
    return false;
  }
  if (c["origin"] != expected.origin) {
    error = "The passkey was used from another site";
    return false;
  }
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
  CborPtr key;
};

bool parse_auth_data(const Bytes& ad, const Expected& expected, bool want_key, AuthData& out,
                     std::string& error) {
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
  out.sign_count = (std::uint32_t(ad[33]) << 24) | (std::uint32_t(ad[34]) << 16) |
                   (std::uint32_t(ad[35]) << 8) | ad[36];
  if (!(out.flags & kFlagUserPresent)) {
    error = "The passkey did not confirm that a user was present";
    return false;
  }
  if (!want_key) return true;
  if (!(out.flags & kFlagAttested) || ad.size() < 37 + 18) {
    error = "The new passkey sent no credential";
    return false;
  }
  std::size_t pos = 37 + 16;
  std::size_t len = (std::size_t(ad[pos]) << 8) | ad[pos + 1];
  pos += 2;
  if (len == 0 || len > 1023 || pos + len > ad.size()) {
    error = "The credential id is malformed";
    return false;
  }
  out.credential_id.assign(ad.begin() + pos, ad.begin() + pos + len);
  pos += len;
  std::size_t used = 0;
  out.key = load_cbor(ad.data() + pos, ad.size() - pos, used);
  if (!out.key || !cbor_isa_map(out.key.get())) {
    error = "The passkey's public key is malformed";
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
  auto att = load_cbor(attestation_object.data(), attestation_object.size(), used);
  if (!att || !cbor_isa_map(att.get())) {
    r.error = "The attestation is malformed";
    return r;
  }
  auto* fmt = map_get_text(att.get(), "fmt");
  if (!fmt || !cbor_isa_string(fmt) || !cbor_string_is_definite(fmt) ||
      std::string(reinterpret_cast<const char*>(cbor_string_handle(fmt)),
                  cbor_string_length(fmt)) != "none") {
    r.error = "Only attestation \"none\" is accepted";
    return r;
  }
  auto ad = byte_value(map_get_text(att.get(), "authData"));
  if (!ad) {
    r.error = "The attestation has no authenticator data";
    return r;
  }
  AuthData parsed;
  if (!parse_auth_data(*ad, expected, true, parsed, r.error)) return r;
  int alg = 0;
  auto pkey = cose_to_pkey(parsed.key.get(), alg, r.error);
  if (!pkey) return r;
  unsigned char* der = nullptr;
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
  a.sign_count = parsed.sign_count;
  a.ok = true;
  return a;
}

}  // namespace pws::webauthn
