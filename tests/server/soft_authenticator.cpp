/*
 * Acts as a software passkey for tests, producing registration and assertion payloads shaped like
 * those a browser and authenticator send. Each instance generates its own P-256 key and a random
 * 16-byte credential id. create builds authenticator data that carries the public key as a COSE
 * map and wraps it in an attestation object with an empty statement. get builds authenticator data
 * without the key and signs it together with the SHA-256 of the client data JSON. create stores
 * the user handle that later get calls return, and only get advances counter_; Tamper fields
 * override single inputs so a test can break one chosen check.
 */
#include "soft_authenticator.h"

#include <cbor.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>

#include <stdexcept>

#include "json_limits.h"

namespace pws::testing {

// The JSON always carries these four keys, with crossOrigin fixed to false, so a test can only
// vary type, challenge and origin.
std::string client_data(const std::string& type, const std::string& challenge,
                        const std::string& origin) {
  return Json{{"type", type}, {"challenge", challenge}, {"origin", origin}, {"crossOrigin", false}}
      .dump();
}

// Throwing on a failed key generation means key_ is never null for auth_data or get; id_ is the
// base64url text of raw_id_ and is what every result reports.
SoftAuthenticator::SoftAuthenticator() : key_(EVP_EC_gen("P-256"), EVP_PKEY_free) {
  if (!key_) throw std::runtime_error("key generation failed");
  raw_id_ = random_bytes(16);
  id_ = base64url_encode(raw_id_);
}

namespace {
// Takes over the caller's reference: it copies the len serialized bytes, frees the library buffer
// and drops the item, so the item must not be used afterwards.
pws::Bytes serialize(cbor_item_t* item) {
  unsigned char* buf = nullptr;
  size_t size = 0;
  size_t len = cbor_serialize_alloc(item, &buf, &size);
  pws::Bytes out(buf, buf + len);
  free(buf);
  cbor_decref(&item);
  return out;
}

void add(cbor_item_t* map, cbor_item_t* k, cbor_item_t* v) {
  // cbor_move hands the fresh key and value references to the map, so dropping the map later frees
  // them too.
  cbor_map_add(map, cbor_pair{cbor_move(k), cbor_move(v)});
}
}  // namespace

// The layout is the 32-byte SHA-256 of the rp id, one flag byte and a 4-byte counter, 37 bytes in
// all; with_key appends a zero AAGUID, a 2-byte id length, the id and the COSE key.
pws::Bytes SoftAuthenticator::auth_data(const std::string& rp_id, std::uint8_t flags,
                                        std::uint32_t counter, bool with_key) {
  pws::Bytes ad = sha256(rp_id);
  ad.push_back(flags);
  // Writes the counter big-endian with shifts of 24, 16, 8 and 0, so 0x01020304 becomes 01 02 03
  // 04.
  for (int s = 24; s >= 0; s -= 8) ad.push_back(static_cast<std::uint8_t>(counter >> s));
  if (with_key) {
    ad.insert(ad.end(), 16, 0);  // AAGUID
    // Big-endian length: the 16-byte id gives 00 10.
    ad.push_back(static_cast<std::uint8_t>(raw_id_.size() >> 8));
    ad.push_back(static_cast<std::uint8_t>(raw_id_.size()));
    ad.insert(ad.end(), raw_id_.begin(), raw_id_.end());
    // The uncompressed P-256 point is 65 bytes: a 0x04 prefix, then a 32-byte x and a 32-byte y,
    // hence the offsets point + 1 and point + 33.
    unsigned char point[65];
    size_t len = 0;
    EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len);
    // cbor_build_negint8(n) encodes -1 - n, so the keys are kty 1 = 2 (EC2), alg 3 = -7, crv -1 =
    // 1, x -2 and y -3.
    auto* cose = cbor_new_definite_map(5);
    add(cose, cbor_build_uint8(1), cbor_build_uint8(2));
    add(cose, cbor_build_uint8(3), cbor_build_negint8(6));  // -7: ES256
    add(cose, cbor_build_negint8(0), cbor_build_uint8(1));  // crv: P-256
    add(cose, cbor_build_negint8(1), cbor_build_bytestring(point + 1, 32));
    add(cose, cbor_build_negint8(2), cbor_build_bytestring(point + 33, 32));
    auto bytes = serialize(cose);
    ad.insert(ad.end(), bytes.begin(), bytes.end());
  }
  return ad;
}

MadeCredential SoftAuthenticator::create(const std::string& challenge, const std::string& origin,
                                         const std::string& rp_id, const std::string& user_handle,
                                         const Tamper& t) {
  // Kept for get, which returns it as the assertion's user handle.
  user_handle_ = user_handle;
  // 0x40 attested credential data, 0x04 user verified, 0x01 user present.
  std::uint8_t flags = 0x45;
  // Clearing a bit leaves the rest, e.g. 0x45 & ~0x01 = 0x44.
  if (t.no_user_present) flags &= ~0x01;
  if (t.no_user_verified) flags &= ~0x04;
  // A negative Tamper counter means no override; create reads counter_ but never advances it, so a
  // fresh key registers with 0.
  std::uint32_t counter = t.counter >= 0 ? static_cast<std::uint32_t>(t.counter) : counter_;
  // A tampered rp id changes only the hash in authData, while the client data keeps the real
  // origin.
  auto ad = auth_data(t.rp_id.empty() ? rp_id : t.rp_id, flags, counter, true);
  auto* att = cbor_new_definite_map(3);
  add(att, cbor_build_string("fmt"), cbor_build_string(t.fmt.c_str()));
  // attStmt is always empty, even when fmt is tampered to something other than "none".
  add(att, cbor_build_string("attStmt"), cbor_new_definite_map(0));
  add(att, cbor_build_string("authData"), cbor_build_bytestring(ad.data(), ad.size()));
  auto cdj = client_data(t.type.empty() ? "webauthn.create" : t.type,
                         t.challenge.empty() ? challenge : t.challenge,
                         t.origin.empty() ? origin : t.origin);
  return {id_, pws::Bytes(cdj.begin(), cdj.end()), serialize(att)};
}

MadeAssertion SoftAuthenticator::get(const std::string& challenge, const std::string& origin,
                                     const std::string& rp_id, const Tamper& t) {
  // 0x05 sets user present and user verified but not the attested-data bit, because assertions
  // carry no key.
  std::uint8_t flags = 0x05;
  if (t.no_user_present) flags &= ~0x01;
  if (t.no_user_verified) flags &= ~0x04;
  // Without an override the counter is pre-incremented, so the first plain assertion uses 1; an
  // override leaves counter_ unchanged.
  std::uint32_t counter = t.counter >= 0 ? static_cast<std::uint32_t>(t.counter) : ++counter_;
  auto ad = auth_data(t.rp_id.empty() ? rp_id : t.rp_id, flags, counter, false);
  auto cdj = client_data(t.type.empty() ? "webauthn.get" : t.type,
                         t.challenge.empty() ? challenge : t.challenge,
                         t.origin.empty() ? origin : t.origin);
  pws::Bytes cdj_bytes(cdj.begin(), cdj.end());
  // The signed message is authData followed by SHA-256 of the client data JSON bytes.
  pws::Bytes data = ad;
  auto h = sha256(cdj_bytes);
  data.insert(data.end(), h.begin(), h.end());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t len = 0;
  EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get());
  // The first call passes a null buffer and only reports the largest signature size; the DER ECDSA
  // signature can be shorter, hence the resize after the second call.
  EVP_DigestSign(ctx.get(), nullptr, &len, data.data(), data.size());
  pws::Bytes sig(len);
  EVP_DigestSign(ctx.get(), sig.data(), &len, data.data(), data.size());
  sig.resize(len);
  // Flips one bit in the middle byte so the signature no longer matches the data.
  if (t.bad_signature) sig[sig.size() / 2] ^= 0x01;
  // user_handle_ is whatever the last create stored, and stays empty if create was never called.
  return {id_, cdj_bytes, ad, sig, user_handle_};
}

}  // namespace pws::testing
