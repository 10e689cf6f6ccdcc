// The account secret of each of the maker's applications, kept in the
// system's credential store and nowhere else: never in a file, a log or a
// message.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "result.h"

namespace paperwick::account {

// The credential store's service name; each entry's account name is the
// application id.
inline constexpr const char* kSecretService = "com.halvora.account";
// The longest value stored, in bytes of UTF-8.
inline constexpr std::size_t kMaxSecretBytes = 4096;

// One secret per service and account name. Failures carry the store's own
// text.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The secret, or nothing when there is no entry.
  virtual Expected<std::optional<std::string>> read(const std::string& service,
                                                    const std::string& account) = 0;
  // Creates the entry or replaces its secret.
  virtual Status write(const std::string& service, const std::string& account,
                       const std::string& secret) = 0;
  // Removes the entry; a missing entry is not a failure.
  virtual Status remove(const std::string& service, const std::string& account) = 0;
};

// The Secret Service of the desktop session (GNOME Keyring, KWallet...),
// through libsecret. Nothing is cached: every call asks the service.
class SecretServiceStore : public SecretStore {
 public:
  Expected<std::optional<std::string>> read(const std::string& service,
                                            const std::string& account) override;
  Status write(const std::string& service, const std::string& account,
               const std::string& secret) override;
  Status remove(const std::string& service, const std::string& account) override;
};

// Whether the application id is one of the maker's applications that share
// the account service.
bool known_app(std::string_view app_id);

// The three commands' steps: the application id is checked first, then the
// size, and only then is the store asked.
Expected<std::optional<std::string>> get_secret(SecretStore& store, const std::string& app_id);
Status set_secret(SecretStore& store, const std::string& app_id, const std::string& value);
Status delete_secret(SecretStore& store, const std::string& app_id);

}  // namespace paperwick::account
