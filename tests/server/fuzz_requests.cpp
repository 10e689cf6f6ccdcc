// libFuzzer target for the service's request handling: request bodies and
// query values of every endpoint, the authorize parameters and the passkey
// answers, against an in-memory database. Any status of 500 or above, an
// exception or a sanitizer report is a finding. Built and run by
// tools/fuzz-server.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cbor_decode.h"
#include "db.h"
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
  auto parsed = parse_json(text);
  Json body = parsed.ok ? parsed.value : Json(nullptr);
  switch (data[0] % 10) {
    case 0:
      check(g_service->token(body));
      break;
    case 1:
      check(g_service->put_vault(g_auth, body));
      break;
    case 2:
      check(g_service->post_records(g_auth, "paper-wick", body));
      break;
    case 3:
      check(g_service->put_settings(g_auth, part(text, 0), body));
      break;
    case 4: {
      auto since = part(text, 0), limit = part(text, 1);
      check(g_service->get_records(g_auth, part(text, 2), &since, &limit));
      break;
    }
    case 5: {
      AuthorizeRequest r{part(text, 0), part(text, 1), part(text, 2),
                         part(text, 3), part(text, 4), part(text, 5)};
      if (check_authorize(r).empty() && !valid_redirect_uri(r.redirect_uri)) std::abort();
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
      check(g_service->register_options(part(text, 0), body));
      check(g_service->login_verify(part(text, 0), body));
      check(g_service->revoke_signin({"acc", "Ada"}, body));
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
