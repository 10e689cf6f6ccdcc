#include "engine_env.h"

#include <string_view>
#include <vector>

#include "gobject_ptr.h"

namespace paperwick::shell {
namespace {

// The variables this process set itself (and so must not pass on).
std::vector<const char*>& set_here() {
  static std::vector<const char*> names;
  return names;
}

void set_if_unset(const char* name, const char* value) {
  if (g_getenv(name) != nullptr) return;
  g_setenv(name, value, TRUE);
  set_here().push_back(name);
}

// libglvnd's list of EGL drivers. Pointed at no driver while the web context
// is made, then taken away again (see below).
constexpr const char* kEglDrivers = "__EGL_VENDOR_LIBRARY_FILENAMES";
bool egl_drivers_hidden = false;

constexpr std::string_view kGlOffNotice =
    "Disabled hardware acceleration because GTK failed to initialize GL";

// Passes every log message on as GLib would, except the web engine's notice
// that GTK's OpenGL is off: the program turned it off on purpose.
GLogWriterOutput log_writer(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
  for (gsize i = 0; i < count; i++) {
    if (std::string_view(fields[i].key) != "MESSAGE" || fields[i].length != -1) continue;
    if (std::string_view(static_cast<const char*>(fields[i].value)).starts_with(kGlOffNotice)) {
      return G_LOG_WRITER_HANDLED;
    }
  }
  return g_log_writer_default(level, fields, count, nullptr);
}

}  // namespace

void set_engine_environment() {
  // Memory: every window is a small page in one shared web process, and
  // nothing here is heavy enough for the JavaScript JIT to pay for the
  // compiled code it keeps per page (about 20 MB for the board and ten
  // notes; the interpreter costs a few ms per search keystroke with 5000
  // notes). Sync does not make up for it either: a first sync of 1000 notes
  // between two programs, measured with the JIT on and off in turn, took
  // 7-16 s either way, its time going to round trips and store rewrites.
  set_if_unset("JSC_useJIT", "0");
  // Pages are drawn in software, so this process has no use for GTK's OpenGL
  // either, whose driver (several MB) would be loaded only to be probed.
  if (g_getenv("GDK_GL") == nullptr) {
    set_if_unset("GDK_GL", "disable");
    g_log_set_writer_func(log_writer, nullptr, nullptr);
  }
  // The web context probes EGL in this process when it is made, and with
  // Mesa's software driver that loads LLVM: about 20 MB and a quarter of a
  // second before the first page can start. This process never draws with
  // GL (pages are drawn in software and handed over in shared memory), so it
  // is shown no EGL driver; the web process, which needs one, gets the
  // environment back before it starts (end_engine_setup).
  if (g_getenv(kEglDrivers) == nullptr) {
    g_setenv(kEglDrivers, "/dev/null", TRUE);
    egl_drivers_hidden = true;
  }
}

void end_engine_setup() {
  if (!egl_drivers_hidden) return;
  g_unsetenv(kEglDrivers);
  egl_drivers_hidden = false;
}

bool open_uri(GtkWindow* parent, const char* uri, GError** error) {
  GdkDisplay* display =
      parent != nullptr ? gtk_widget_get_display(GTK_WIDGET(parent)) : gdk_display_get_default();
  GPtr<GdkAppLaunchContext> context(gdk_display_get_app_launch_context(display));
  gdk_app_launch_context_set_timestamp(context.get(), GDK_CURRENT_TIME);
  for (const char* name : set_here()) {
    g_app_launch_context_unsetenv(G_APP_LAUNCH_CONTEXT(context.get()), name);
  }
  return g_app_info_launch_default_for_uri(uri, G_APP_LAUNCH_CONTEXT(context.get()), error);
}

}  // namespace paperwick::shell
