#include "handover.h"

#include <gio/gio.h>

#include "autostart.h"
#include "data_files.h"
#include "gobject_ptr.h"

namespace paperwick::shell {

bool asks_only_new_note(const std::vector<std::string>& argv) {
  return argv.size() == 2 && argv[1] == kNewNoteFlag;
}

bool hand_new_note_to_running_instance() {
  GPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!bus.get()) return false;
  // The platform data GApplication hands on: the startup notification id of
  // an X11 launch, the activation token of a Wayland one.
  GVariantBuilder platform;
  g_variant_builder_init(&platform, G_VARIANT_TYPE("a{sv}"));
  if (const char* id = g_getenv("DESKTOP_STARTUP_ID"); id != nullptr && *id != '\0')
    g_variant_builder_add(&platform, "{sv}", "desktop-startup-id", g_variant_new_string(id));
  if (const char* token = g_getenv("XDG_ACTIVATION_TOKEN"); token != nullptr && *token != '\0')
    g_variant_builder_add(&platform, "{sv}", "activation-token", g_variant_new_string(token));
  std::string path = std::string("/") + kAppId;
  for (char& c : path)
    if (c == '.') c = '/';
  GError* error = nullptr;
  // Not started by the bus: with no program running, this process starts it.
  GVariant* reply = g_dbus_connection_call_sync(
      bus.get(), kAppId, path.c_str(), "org.freedesktop.Application", "ActivateAction",
      g_variant_new("(s@av@a{sv})", kNewNoteAction,
                    g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0),
                    g_variant_builder_end(&platform)),
      nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr, &error);
  if (reply == nullptr) {
    g_error_free(error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

}  // namespace paperwick::shell
