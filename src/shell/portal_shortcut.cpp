/*
 * Binds the quick-capture shortcut through the desktop portal's GlobalShortcuts interface, one
 * asynchronous D-Bus step after another. bind gets the session bus, registers the app id, and
 * reads the interface version to see whether the portal has shortcuts at all. It then creates a
 * session, lists its shortcuts, and binds ours only when the list lacks it. Each portal request
 * waits for its Response signal, and on_response_ holds the member function that takes the next
 * step. finish reports the outcome to the caller exactly once, and an Activated subscription turns
 * the portal's presses into on_press_ calls.
 */
#include "portal_shortcut.h"

#include <string_view>

#include "data_files.h"

namespace paperwick::shell {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";

// True when the error only says the call was given up (the portal object went away).
bool cancelled(GError* error) {
  return error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

// Whether a shortcuts list of a Response, a(sa{sv}), holds ours.
bool lists_ours(GVariant* results) {
  // A missing "shortcuts" key, or one of another type, gives null, which counts as not ours.
  GVariant* list = g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
  if (list == nullptr) return false;
  bool found = false;
  GVariantIter iter;
  g_variant_iter_init(&iter, list);
  const char* id = nullptr;
  GVariant* props = nullptr;
  // The loop does not stop at a match, so every props reference gets released; id is borrowed from
  // list.
  while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &props)) {
    if (std::string_view(id) == kPortalShortcutId) found = true;
    g_variant_unref(props);
  }
  g_variant_unref(list);
  return found;
}

}  // namespace

// The Portal owns the cancellable, which every asynchronous call below shares.
GlobalHotkey::Portal::Portal(std::function<void(const Press&)> on_press)
    : on_press_(std::move(on_press)), cancellable_(g_cancellable_new()) {}

GlobalHotkey::Portal::~Portal() {
  // Cancelling before the unref makes each pending callback finish with G_IO_ERROR_CANCELLED, so
  // none of them uses this object after it is gone.
  g_cancellable_cancel(cancellable_);
  g_object_unref(cancellable_);
  if (bus_ != nullptr) {
    if (response_ != 0) g_dbus_connection_signal_unsubscribe(bus_, response_);
    if (activated_ != 0) g_dbus_connection_signal_unsubscribe(bus_, activated_);
    g_object_unref(bus_);
  }
}

void GlobalHotkey::Portal::finish(std::optional<std::string> problem) {
  // done_ is emptied before the call, so a later outcome (say a Response after a failed call)
  // reports nothing more.
  if (!done_) return;
  auto done = std::move(done_);
  done_ = nullptr;
  done(std::move(problem));
}

void GlobalHotkey::Portal::bind(std::function<void(std::optional<std::string>)> done) {
  done_ = std::move(done);
  g_bus_get(
      G_BUS_TYPE_SESSION, cancellable_,
      [](GObject*, GAsyncResult* result, gpointer self) {
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_finish(result, &error);
        // On cancel the Portal may already be destroyed, so self is not touched.
        if (cancelled(error)) return g_error_free(error);
        auto* portal = static_cast<Portal*>(self);
        if (bus == nullptr) {
          std::string why = std::string("no session bus: ") + error->message;
          g_error_free(error);
          return portal->finish(why);
        }
        portal->bus_ = bus;
        // The portal names each request after this connection: its unique
        // name without the colon, dots as underscores.
        std::string sender = g_dbus_connection_get_unique_name(bus);
        // For example ":1.42" becomes "1_42".
        if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
        for (char& c : sender)
          if (c == '.') c = '_';
        portal->sender_ = sender;
        // A program outside a sandbox tells the portal who it is, before any
        // other call to it. Portals from before this interface answer with an
        // error, which changes nothing.
        g_dbus_connection_call(
            bus, kPortalName, kPortalPath, "org.freedesktop.host.portal.Registry", "Register",
            g_variant_new("(s@a{sv})", kAppId,
                          g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
            nullptr, G_DBUS_CALL_FLAGS_NONE, -1, portal->cancellable_,
            [](GObject* source, GAsyncResult* result, gpointer self) {
              GError* error = nullptr;
              GVariant* reply =
                  g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
              // The reply itself is not needed: any outcome but cancellation goes on to the next
              // step.
              if (reply != nullptr) g_variant_unref(reply);
              if (cancelled(error)) return g_error_free(error);
              if (error != nullptr) g_error_free(error);
              static_cast<Portal*>(self)->registered();
            },
            portal);
      },
      this);
}

void GlobalHotkey::Portal::registered() {
  // Asking for the interface's version tells a portal with global shortcuts
  // from one without (or no portal at all).
  g_dbus_connection_call(
      bus_, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kShortcutsInterface, "version"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, -1, cancellable_,
      [](GObject* source, GAsyncResult* result, gpointer self) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (cancelled(error)) return g_error_free(error);
        auto* portal = static_cast<Portal*>(self);
        // A failed Get covers a portal without this interface as well as no portal at all.
        if (reply == nullptr) {
          g_error_free(error);
          return portal->finish("the desktop portal offers no global shortcuts");
        }
        g_variant_unref(reply);
        portal->create_session();
      },
      this);
}

void GlobalHotkey::Portal::subscribe_response(const std::string& path) {
  // Only one request is awaited at a time, so an earlier Response subscription is dropped.
  if (response_ != 0) g_dbus_connection_signal_unsubscribe(bus_, response_);
  request_path_ = path;
  response_ = g_dbus_connection_signal_subscribe(
      bus_, kPortalName, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection* bus, const char*, const char* object, const char*, const char*,
         GVariant* parameters, gpointer self) {
        auto* portal = static_cast<Portal*>(self);
        // Signals for other requests, or with an unexpected signature, are ignored and the
        // subscription stays.
        if (portal->request_path_ != object ||
            !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})")))
          return;
        g_dbus_connection_signal_unsubscribe(bus, portal->response_);
        portal->response_ = 0;
        portal->request_path_.clear();
        guint32 response = 0;
        GVariant* results = nullptr;
        g_variant_get(parameters, "(u@a{sv})", &response, &results);
        // on_response_ is cleared before the step runs, because that step may call request, which
        // sets it anew.
        ResultsFn next = portal->on_response_;
        portal->on_response_ = nullptr;
        (portal->*next)(response, results);
        // results is only borrowed by the step and released here.
        g_variant_unref(results);
      },
      this, nullptr);
}

void GlobalHotkey::Portal::request(const char* method, std::vector<GVariant*> leading,
                                   std::vector<Option> options, ResultsFn on_response) {
  // With a random value of 123 and a first request this gives "paperwick123_1"; the counter keeps
  // tokens distinct within one run.
  std::string token =
      "paperwick" + std::to_string(g_random_int()) + "_" + std::to_string(++next_token_);
  on_response_ = on_response;
  // The path the portal will use is known from the token, so the listener exists before the call
  // and no early Response is missed.
  subscribe_response(std::string(kPortalPath) + "/request/" + sender_ + "/" + token);
  GVariantBuilder dict;
  g_variant_builder_init(&dict, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&dict, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  // The option values are floating references, which the builder takes over.
  for (auto& [key, value] : options) g_variant_builder_add(&dict, "{sv}", key, value);
  // The options dictionary always comes last, after the method's leading arguments.
  leading.push_back(g_variant_builder_end(&dict));
  g_dbus_connection_call(
      bus_, kPortalName, kPortalPath, kShortcutsInterface, method,
      g_variant_new_tuple(leading.data(), leading.size()), G_VARIANT_TYPE("(o)"),
      G_DBUS_CALL_FLAGS_NONE, -1, cancellable_,
      [](GObject* source, GAsyncResult* result, gpointer self) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (cancelled(error)) return g_error_free(error);
        auto* portal = static_cast<Portal*>(self);
        if (reply == nullptr) {
          std::string why =
              std::string("the desktop portal refused the shortcut: ") + error->message;
          g_error_free(error);
          // The Response subscription made for this request is dropped, so it cannot run a step
          // later.
          if (portal->response_ != 0)
            g_dbus_connection_signal_unsubscribe(portal->bus_, portal->response_);
          portal->response_ = 0;
          portal->request_path_.clear();
          return portal->finish(why);
        }
        // A portal from before handle_token names the request itself: listen there.
        const char* handle = nullptr;
        g_variant_get(reply, "(&o)", &handle);
        // A path change matters only while the Response is still awaited; once it has come,
        // response_ is already 0.
        if (portal->response_ != 0 && portal->request_path_ != handle)
          portal->subscribe_response(handle);
        g_variant_unref(reply);
      },
      this);
}

void GlobalHotkey::Portal::create_session() {
  // The session's own token, separate from the request's handle_token.
  std::string token = "paperwick" + std::to_string(g_random_int());
  request("CreateSession", {}, {{"session_handle_token", g_variant_new_string(token.c_str())}},
          &Portal::created);
}

void GlobalHotkey::Portal::created(guint32 response, GVariant* results) {
  const char* session = nullptr;
  // Some portals send the session handle as a string and others as an object path; both are
  // accepted.
  if (response != 0 || !(g_variant_lookup(results, "session_handle", "&s", &session) ||
                         g_variant_lookup(results, "session_handle", "&o", &session))) {
    return finish("the desktop portal made no shortcuts session");
  }
  // Both lookups borrow the string, so a value that is not a valid object path is rejected here.
  if (!g_variant_is_object_path(session))
    return finish("the desktop portal made no shortcuts session");
  session_ = session;
  // The session is compared in the handler: an object path as the first
  // argument does not match an arg0 filter everywhere.
  activated_ = g_dbus_connection_signal_subscribe(
      bus_, kPortalName, kShortcutsInterface, "Activated", kPortalPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
         gpointer self) {
        auto* portal = static_cast<Portal*>(self);
        // Activated signals of any other shape are ignored.
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
        const char* session = nullptr;
        const char* id = nullptr;
        guint64 timestamp = 0;
        GVariant* options = nullptr;
        g_variant_get(parameters, "(&o&st@a{sv})", &session, &id, &timestamp, &options);
        Press press;
        const char* token = nullptr;
        // The token is copied into press before options is released below.
        if (g_variant_lookup(options, "activation_token", "&s", &token))
          press.activation_token = token;
        // Activations from other sessions, or of other shortcut ids, are dropped.
        bool ours = portal->session_ == session && std::string_view(id) == kPortalShortcutId;
        g_variant_unref(options);
        if (ours) portal->on_press_(press);
      },
      this, nullptr);
  // A session that knows the shortcut from an earlier run keeps the trigger
  // the user chose; only a new one is offered to the user.
  request("ListShortcuts", {g_variant_new_object_path(session_.c_str())}, {}, &Portal::listed);
}

void GlobalHotkey::Portal::listed(guint32 response, GVariant* results) {
  // A failed ListShortcuts is not an error: the shortcut is then bound afresh.
  if (response == 0 && lists_ours(results)) return finish(std::nullopt);
  GVariantBuilder shortcuts;
  g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "description", g_variant_new_string("New note"));
  // Only a suggestion: the user or desktop may pick another trigger.
  g_variant_builder_add(&props, "{sv}", "preferred_trigger", g_variant_new_string("CTRL+SHIFT+n"));
  g_variant_builder_add(&shortcuts, "(s@a{sv})", kPortalShortcutId, g_variant_builder_end(&props));
  request("BindShortcuts",
          {g_variant_new_object_path(session_.c_str()), g_variant_builder_end(&shortcuts),
           g_variant_new_string("")},
          {}, &Portal::bound);
}

void GlobalHotkey::Portal::bound(guint32 response, GVariant* results) {
  // In the portal's Request convention 1 means the user cancelled the interaction, and any other
  // non-zero value means another failure.
  if (response == 1) return finish("the shortcut was declined on the desktop");
  if (response != 0) return finish("the desktop portal could not bind the shortcut");
  // An answer without the list is taken at its word.
  GVariant* list = g_variant_lookup_value(results, "shortcuts", nullptr);
  // Only the presence of the list is needed here, so the extra reference is released at once.
  if (list != nullptr) g_variant_unref(list);
  if (list != nullptr && !lists_ours(results))
    return finish("the desktop portal bound no Ctrl+Shift+N");
  finish(std::nullopt);
}

}  // namespace paperwick::shell
