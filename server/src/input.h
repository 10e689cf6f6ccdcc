// Request validation: each call's JSON body, query values and path segment
// read into the typed input its rule takes, or refused with the failure
// the client is told. Nothing here touches the database.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "json_limits.h"
#include "service.h"

namespace pws {

// An input read from a request, or why it was refused.
template <class T>
class Checked {
 public:
  Checked(T value) : value_(std::move(value)) {}
  Checked(Failure failure) : failure_(std::move(failure)) {}
  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const T& operator*() const { return *value_; }
  const T* operator->() const { return &*value_; }
  const Failure& failure() const { return *failure_; }

 private:
  std::optional<T> value_;
  std::optional<Failure> failure_;
};

// An app id's form: lower-case letters and digits, then also "-", "_", ".".
bool valid_app_id(std::string_view app);
// Only http://127.0.0.1:PORT/callback is a redirect address.
bool valid_redirect_uri(std::string_view uri);

// The query of GET /app/authorize (also kept in a sign-in page's flow
// handle). A refusal's message is a text for the page.
Checked<AuthorizeRequest> read_authorize(const Config& config, AuthorizeRequest request);

// The body of POST /api/token.
Checked<TokenGrant> read_token(const Json& body);
// The body of PUT /api/vault.
Checked<VaultInput> read_vault(const Json& body);

// The <app> of /api/records/<app> and /api/settings/<app>: one this
// service serves.
Checked<std::string> read_app(const Config& config, const std::string& app);
// POST /api/records/<app>.
Checked<RecordsPush> read_push(const Config& config, const std::string& app, const Json& body);
// GET /api/records/<app>: the query values since, limit and wait, where
// given.
using Param = std::optional<std::string>;
Checked<RecordsPull> read_pull(const Config& config, const std::string& app, const Param& since,
                               const Param& limit, const Param& wait);
// PUT /api/settings/<app>.
Checked<SettingsPut> read_settings(const Config& config, const std::string& app, const Json& body);

// The sign-in pages' passkey calls.
Checked<SignupRequest> read_signup(const Json& body);
Checked<RegisterAnswer> read_register_answer(const Json& body);
// POST /app/webauthn/login/options: the page's flow handle.
Checked<std::string> read_login_request(const Json& body);
Checked<LoginAnswer> read_login_answer(const Json& body);

// POST /account/api/signins/revoke: the id of the sign-in to end.
Checked<std::string> read_revoke(const Json& body);

}  // namespace pws
