// libFuzzer target for the service's request handling: request bodies and
// query values of every endpoint, read into their typed inputs and, when
// accepted, handed to the rules; the authorize parameters and the passkey
// answers, against an in-memory database. Any status of 500 or above, an
// exception or a sanitizer report is a finding. Built and run by
// tools/fuzz-server.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cbor_decode.h"
#include "db.h"
#include "input.h"
#include "json_limits.h"
#include "service.h"
#include "util.h"
#include "webauthn.h"

using namespace pws;

namespace {
Db* g_db = nullptr;
Service* g_service = nullptr;
Auth g_auth{"acc", "s1"};

// A failure says what went wrong; a success has a body to send.
void check(const Reply& r) {
  if (r.failure && r.failure->message.empty()) std::abort();
  if (!r.failure && r.text.empty() && !r.body.is_object()) std::abort();
}

// A refused input says why; an accepted one goes to the rule.
template <class T, class Run>
void check(const Checked<T>& in, Run run) {
  if (!in) {
    if (in.failure().message.empty()) std::abort();
    return;
  }
  check(run(*in));
}

std::string part(const std::string& text, int index) {
  std::size_t start = 0;
  for (int i = 0; i < index; ++i) {
    auto nl = text.find('\n', start);
    if (nl == std::string::npos) return {};
    start = nl + 1;
  }
  return text.substr(start, text.find('\n', start) - start);
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_db = open_db("sqlite::memory:").release();
  g_db->transaction([](Tx& tx) {
    tx.exec(
        "INSERT INTO accounts (id, user_handle, display_name, created_at) VALUES ('acc', "
        "'uh', 'Ada', 0)");
    tx.exec(
        "INSERT INTO signins (id, account_id, app, device, created_at, last_used_at) VALUES "
        "('s1', 'acc', 'paper-wick', 'pc', 0, 0)");
    tx.exec(
        "INSERT INTO vaults (account_id, id, body, created_at) VALUES ('acc', 'vault1', "
        "'{\"id\":\"vault1\"}', 0)");
  });
  Config config;
  config.quota_bytes = 1 << 20;
  g_service = new Service(*g_db, config);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  // The body is the whole text, or what follows the first line (a path's
  // app, or a flow handle).
  auto json_of = [](std::string_view t) {
    auto parsed = parse_json(t);
    return parsed.ok ? parsed.value : Json(nullptr);
  };
  Json body = json_of(text);
  auto nl = text.find('\n');
  Json rest =
      json_of(nl == std::string::npos ? std::string_view() : std::string_view(text).substr(nl + 1));
  const auto& config = g_service->config();
  switch (data[0] % 10) {
    case 0:
      check(read_token(body), [](const TokenGrant& g) { return g_service->token(g); });
      break;
    case 1:
      check(read_vault(body),
            [](const VaultInput& in) { return g_service->put_vault(g_auth, in); });
      break;
    case 2:
      check(read_push(config, "paper-wick", body),
            [](const RecordsPush& in) { return g_service->post_records(g_auth, in); });
      break;
    case 3:
      check(read_settings(config, part(text, 0), rest),
            [](const SettingsPut& in) { return g_service->put_settings(g_auth, in); });
      break;
    case 4: {
      auto wait = part(text, 3);
      check(read_pull(config, part(text, 2), part(text, 0), part(text, 1),
                      wait.empty() ? std::nullopt : Param(wait)),
            [](const RecordsPull& in) { return g_service->get_records(g_auth, in); });
      break;
    }
    case 5: {
      AuthorizeRequest r{part(text, 0), part(text, 1), part(text, 2),
                         part(text, 3), part(text, 4), part(text, 5)};
      auto checked = read_authorize(config, r);
      if (checked ? !valid_redirect_uri(checked->redirect_uri) : checked.failure().message.empty())
        std::abort();
      break;
    }
    case 6: {
      Bytes a(data + 1, data + size);
      auto half = a.size() / 2;
      Bytes cdj(a.begin(), a.begin() + half), att(a.begin() + half, a.end());
      webauthn::verify_registration(cdj, att, {"abc", "https://x.example", "x.example"});
      break;
    }
    case 7: {
      Bytes a(data + 1, data + size);
      auto third = a.size() / 3;
      Bytes cdj(a.begin(), a.begin() + third), ad(a.begin() + third, a.begin() + 2 * third),
          sig(a.begin() + 2 * third, a.end());
      webauthn::verify_assertion(cdj, ad, sig, {"abc", "https://x.example", "x.example"},
                                 "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE", webauthn::kEs256, 0);
      break;
    }
    case 8: {
      for (const Json* b : {&body, &rest}) {
        check(read_signup(*b),
              [](const SignupRequest& in) { return g_service->register_options(in); });
        check(read_register_answer(*b),
              [](const RegisterAnswer& in) { return g_service->register_verify(in); });
        check(read_login_answer(*b),
              [](const LoginAnswer& in) { return g_service->login_verify(in); });
        check(read_revoke(*b), [](const std::string& id) {
          return g_service->revoke_signin({"acc", "Ada"}, id);
        });
      }
      break;
    }
    case 9: {
      // The decoder alone: whatever it accepts it must have read within the
      // input, and it must never read beyond it (ASan sees that).
      std::size_t used = 0;
      std::string error;
      auto item = cbor::decode(data + 1, size - 1, used, error);
      if (item ? used > size - 1 || used == 0 : error.empty()) std::abort();
      break;
    }
  }
  return 0;
}
