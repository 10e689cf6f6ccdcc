// The account's commands: the sign-in listener, the device name, the account
// service's origin and the account secret in the credential store.
#include <cstdlib>
#include <string>
#include <utility>

#include "device_name.h"
#include "dispatcher.h"
#include "listener.h"
#include "secrets.h"
#include "web_policy.h"

namespace paperwick {

namespace {

const char* kNoCredentialStore = "the credential store is not available";

// A command that talks to the credential store, off the main thread. The
// stored secret holds the sign-in and the vault key: only the board, where
// the account client runs, reads or writes it, never a note window.
void add_service_call(Registry& r, std::string name, SyncHandler handler) {
  Command command{std::move(name), Access::BoardOnly, std::move(handler)};
  command.waits_on_service = true;
  r.add(std::move(command));
}

}  // namespace

void add_account_commands(Registry& r) {
  constexpr Access any = Access::AnyWindow;
  r.sync("hv_account_listen", any, [](HostContext& ctx, const Call&) {
    if (ctx.listeners == nullptr) return Answer::fail("the sign-in listener is not available");
    return answer_of(ctx.listeners->listen().transform([](auto port) { return Json(port); }));
  });
  r.sync("hv_account_device_name", any,
         [](HostContext&, const Call&) { return Answer::ok(account::device_name()); });
  // The built-in origin, or the PAPERWICK_ACCOUNT_ORIGIN override when it is a valid origin.
  r.sync("hv_account_origin", any, [](HostContext&, const Call&) {
    return Answer::ok(account_origin(std::getenv("PAPERWICK_ACCOUNT_ORIGIN")).origin);
  });
  add_service_call(r, "hv_account_get_secret", [](HostContext& ctx, const Call& call) {
    std::string app_id = Args(call).string("appId");
    if (ctx.secrets == nullptr) return Answer::fail(kNoCredentialStore);
    return answer_of(
        account::get_secret(*ctx.secrets, app_id).transform([](std::optional<std::string> secret) {
          return secret ? Json(std::move(*secret)) : Json(nullptr);
        }));
  });
  add_service_call(r, "hv_account_set_secret", [](HostContext& ctx, const Call& call) {
    Args args(call);
    std::string app_id = args.string("appId");
    std::string value = args.string("value");
    if (ctx.secrets == nullptr) return Answer::fail(kNoCredentialStore);
    return answer_of(account::set_secret(*ctx.secrets, app_id, value));
  });
  add_service_call(r, "hv_account_delete_secret", [](HostContext& ctx, const Call& call) {
    std::string app_id = Args(call).string("appId");
    if (ctx.secrets == nullptr) return Answer::fail(kNoCredentialStore);
    return answer_of(account::delete_secret(*ctx.secrets, app_id));
  });
}

}  // namespace paperwick
