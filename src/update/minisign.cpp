/*
 * Reads minisign public keys and signatures, given either as the file text itself or as that text
 * in base64, and checks a file against them with libsodium. A caller parses the key and the
 * signature, hashes the file with Hasher (or lets verify_file do it), then calls verify. verify
 * first requires the prehashed form and a matching key id, then checks the Ed25519 signature over
 * the BLAKE2b digest, then the global signature over the trusted comment. sodium_ready starts the
 * library once and remembers whether that worked.
 */
#include "minisign.h"

#include <sodium.h>

#include <cstdio>
#include <fstream>
#include <vector>

namespace paperwick::update {

namespace {

constexpr const char* kNotSignature = "The update's signature is not a minisign signature.";
// Both keys and signatures longer than this are refused before any base64 decoding is tried.
constexpr std::size_t kMaxText = 4096;

bool sodium_ready() {
  // A function-local static is initialised once, even across threads; sodium_init returns 0 or 1
  // on success and -1 on failure, and a failure stays cached.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Decodes standard base64 (with padding); nothing on any other input.
bool from_base64(std::string_view text, std::vector<std::uint8_t>& out) {
  if (text.empty()) return false;
  // Decoded base64 is never longer than its text, so this buffer always holds the result.
  out.assign(text.size(), 0);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return false;
  // Requiring the decoder to stop at the very end rejects text with trailing characters it did not
  // consume.
  if (end != text.data() + text.size()) return false;
  out.resize(len);
  return true;
}

// Splits on newlines, strips one trailing carriage return per line and drops empty lines at the
// end only: "a\r\nb\n\n" gives ["a", "b"], while an empty line in the middle is kept and counts.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The text itself when it looks like a minisign file, else its base64 decoding.
bool file_text(std::string_view value, std::string& out) {
  value = trim(value);
  if (value.starts_with("untrusted comment:")) {
    out.assign(value);
    return true;
  }
  std::vector<std::uint8_t> decoded;
  if (!from_base64(value, decoded)) return false;
  out.assign(decoded.begin(), decoded.end());
  // The decoded bytes must also begin with the comment marker, so base64 of arbitrary data fails.
  return std::string_view(out).starts_with("untrusted comment:");
}

}  // namespace

Expected<PublicKey> parse_public_key(std::string_view configured) {
  constexpr const char* kBad = "Paperwick's update key is not a minisign public key.";
  if (!sodium_ready()) return Failure{"The signature library could not be started."};
  if (configured.size() > kMaxText) return Failure{kBad};
  std::string text;
  if (!file_text(configured, text)) return Failure{kBad};
  auto lines = lines_of(text);
  if (lines.size() != 2) return Failure{kBad};
  std::vector<std::uint8_t> raw;
  if (!from_base64(trim(lines[1]), raw) || raw.size() != 42 || raw[0] != 'E' || raw[1] != 'd')
    return Failure{kBad};
  PublicKey key;
  std::copy(raw.begin() + 2, raw.begin() + 10, key.id.begin());
  std::copy(raw.begin() + 10, raw.end(), key.key.begin());
  return key;
}

Expected<Signature> parse_signature(std::string_view value) {
  if (!sodium_ready()) return Failure{"The signature library could not be started."};
  if (value.size() > kMaxText) return Failure{kNotSignature};
  std::string text;
  if (!file_text(value, text)) return Failure{kNotSignature};
  auto lines = lines_of(text);
  constexpr std::string_view kTrusted = "trusted comment: ";
  // Exactly four lines: untrusted comment, signature, trusted comment, global signature.
  if (lines.size() != 4 || !lines[2].starts_with(kTrusted)) return Failure{kNotSignature};
  std::vector<std::uint8_t> sig, global;
  if (!from_base64(trim(lines[1]), sig) || sig.size() != 74) return Failure{kNotSignature};
  if (!from_base64(trim(lines[3]), global) || global.size() != 64) return Failure{kNotSignature};
  Signature s;
  // "ED" marks a prehashed signature, one made over the file's digest; "Ed" marks the legacy form,
  // parsed here but refused by check_signer.
  if (sig[0] == 'E' && sig[1] == 'D') {
    s.prehashed = true;
  } else if (sig[0] == 'E' && sig[1] == 'd') {
    s.prehashed = false;
  } else {
    return Failure{kNotSignature};
  }
  std::copy(sig.begin() + 2, sig.begin() + 10, s.key_id.begin());
  std::copy(sig.begin() + 10, sig.end(), s.signature.begin());
  s.trusted_comment.assign(lines[2].substr(kTrusted.size()));
  std::copy(global.begin(), global.end(), s.global_signature.begin());
  return s;
}

std::string key_id_text(const KeyId& id) {
  // minisign shows the id as a little-endian number.
  std::string out;
  char buf[3];
  // Walks from the last byte to the first, so id bytes 01 02 … 08 give "0807060504030201".
  for (std::size_t i = id.size(); i-- > 0;) {
    std::snprintf(buf, sizeof buf, "%02X", id[i]);
    out += buf;
  }
  return out;
}

Status check_signer(const PublicKey& key, const Signature& signature) {
  if (!signature.prehashed)
    return Failure{
        "The update's signature is in minisign's legacy form, which Paperwick does not accept; "
        "updates must be signed in the prehashed form."};
  if (signature.key_id != key.id)
    return Failure{
        "The update is signed with another key (key ID " + key_id_text(signature.key_id) +
        ") than the one this copy of Paperwick trusts (key ID " + key_id_text(key.id) + ")."};
  return ok_status();
}

Hasher::Hasher() {
  static_assert(sizeof(crypto_generichash_state) <= sizeof(state_));
  // Called only so the library is initialised before the state is used; its result is not checked
  // here.
  sodium_ready();
  // Unkeyed BLAKE2b with the library's maximum output length, the digest the prehashed form signs.
  crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(state_.data()), nullptr, 0,
                          crypto_generichash_BYTES_MAX);
}

void Hasher::update(const std::uint8_t* data, std::size_t size) {
  crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(state_.data()), data, size);
}

Digest Hasher::finish() {
  Digest out{};
  crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(state_.data()), out.data(),
                           out.size());
  return out;
}

Status check_trusted_comment(const PublicKey& key, const Signature& signature) {
  if (!sodium_ready()) return Failure{"The signature library could not be started."};
  // The global signature covers the 64 signature bytes followed by the comment text, so neither
  // can be swapped on its own.
  std::vector<std::uint8_t> covered(signature.signature.begin(), signature.signature.end());
  covered.insert(covered.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), covered.data(), covered.size(),
                                  key.key.data()) != 0)
    return Failure{
        "The update's signature has a trusted comment that Paperwick's key did not sign."};
  return ok_status();
}

Status verify(const PublicKey& key, const Signature& signature, const Digest& file_hash) {
  // Running the signer check first gives legacy and wrong-key signatures their own messages before
  // any cryptographic check.
  if (Status signer = check_signer(key, signature); !signer) return signer;
  if (crypto_sign_verify_detached(signature.signature.data(), file_hash.data(), file_hash.size(),
                                  key.key.data()) != 0)
    return Failure{"The update package does not match its signature: it was changed or damaged."};
  return check_trusted_comment(key, signature);
}

Status verify_file(const PublicKey& key, const Signature& signature,
                   const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Failure{"The downloaded update could not be read."};
  Hasher hasher;
  std::vector<char> buf(1 << 16);
  // The last, partial read sets the stream's failure flags, but gcount still reports those bytes,
  // so they are hashed before the loop ends.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    std::streamsize got = in.gcount();
    if (got > 0)
      hasher.update(reinterpret_cast<const std::uint8_t*>(buf.data()),
                    static_cast<std::size_t>(got));
  }
  // Reaching the end also sets failbit, so only bad() marks a real read error.
  if (in.bad()) return Failure{"The downloaded update could not be read."};
  return verify(key, signature, hasher.finish());
}

}  // namespace paperwick::update
