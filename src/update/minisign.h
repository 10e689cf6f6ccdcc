// Update signatures in minisign's format, checked with libsodium (Ed25519,
// BLAKE2b). Only the prehashed form ("ED": the signature covers the
// BLAKE2b-512 hash of the file) is accepted; the legacy form ("Ed", the
// signature over the file itself) is refused with its own message.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "result.h"

namespace paperwick::update {

using KeyId = std::array<std::uint8_t, 8>;
using Digest = std::array<std::uint8_t, 64>;

struct PublicKey {
  KeyId id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  // The text after "trusted comment: ", covered by `global_signature`.
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The configured key: base64 of a minisign public key file (its untrusted
// comment line, then the key line). The file's text itself is taken too.
Expected<PublicKey> parse_public_key(std::string_view configured);

// A detached signature: the text of a .minisig file, or that text in base64.
Expected<Signature> parse_signature(std::string_view text);

// The key id as minisign prints it (16 hexadecimal digits).
std::string key_id_text(const KeyId& id);

// Whether `signature` could have been made by `key`: the prehashed form, and
// the key's id. Checked before anything is downloaded.
Status check_signer(const PublicKey& key, const Signature& signature);

// The BLAKE2b-512 hash of a file, fed piece by piece.
class Hasher {
 public:
  Hasher();
  void update(const std::uint8_t* data, std::size_t size);
  Digest finish();

 private:
  alignas(64) std::array<std::uint8_t, 384> state_{};
};

// Whether the key signed the trusted comment (together with the file's
// signature); needs no file, so it is checked before anything is offered.
Status check_trusted_comment(const PublicKey& key, const Signature& signature);

// Checks the signature over a file's hash, then the trusted comment.
Status verify(const PublicKey& key, const Signature& signature, const Digest& file_hash);

// Hashes the file and checks its signature.
Status verify_file(const PublicKey& key, const Signature& signature,
                   const std::filesystem::path& file);

}  // namespace paperwick::update
