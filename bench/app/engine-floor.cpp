/* The web engine's floor: GTK and WebKitGTK set up as Paperwick sets them up
 * (one web context, the bubblewrap sandbox, software drawing, the document
 * viewer cache model, the JIT off, no GL driver in this process, related
 * views sharing one web process), showing a small static page in each of N
 * windows. memory-startup.ts measures it beside the program, so that what
 * the engine costs and what the program's own pages cost can be told apart.
 *
 * Prints "loaded <ms since the epoch>" when the first page has loaded.
 * Build: c++ -std=c++20 -O1 -o engine-floor engine-floor.cpp $(pkg-config --cflags --libs
 * webkit2gtk-4.1) Run:   engine-floor [WINDOWS]      (default 1; ends on SIGTERM) */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

static const char* kPage =
    "<!doctype html><html><head><meta charset='utf-8'><title>Floor</title></head>"
    "<body style='font:14px sans-serif;background:#fff7c2'><p>A static note.</p></body></html>";

static void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)view;
  (void)data;
  if (event != WEBKIT_LOAD_FINISHED) return;
  static gboolean told = FALSE;
  if (told) return;
  told = TRUE;
  printf("loaded %.0f\n", g_get_real_time() / 1000.0);
  fflush(stdout);
}

static WebKitWebView* open_window(WebKitWebContext* context, WebKitSettings* settings,
                                  WebKitWebView* related, int index) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), index == 0 ? "Floor" : "Floor note");
  gtk_window_set_default_size(GTK_WINDOW(window), index == 0 ? 960 : 320, index == 0 ? 680 : 340);
  GtkWidget* view = related ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                      "settings", settings, NULL))
                            : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                      "settings", settings, NULL));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), NULL);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  gtk_widget_show_all(window);
  return WEBKIT_WEB_VIEW(view);
}

int main(int argc, char** argv) {
  int windows = argc > 1 ? atoi(argv[1]) : 1;
  setenv("JSC_useJIT", "0", 0);
  setenv("GDK_GL", "disable", 0);
  int hid_egl = getenv("__EGL_VENDOR_LIBRARY_FILENAMES") == NULL;
  if (hid_egl) setenv("__EGL_VENDOR_LIBRARY_FILENAMES", "/dev/null", 1);
  gtk_init(&argc, &argv);

  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, 200);
  webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.25);
  webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.4);
  webkit_memory_pressure_settings_set_poll_interval(pressure, 5);
  WebKitWebContext* context = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, NULL));
  webkit_memory_pressure_settings_free(pressure);
  if (hid_egl) unsetenv("__EGL_VENDOR_LIBRARY_FILENAMES");
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  if (!getenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"))
    webkit_web_context_set_sandbox_enabled(context, TRUE);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  WebKitWebView* first = NULL;
  for (int i = 0; i < windows; i++) {
    WebKitWebView* view = open_window(context, settings, first, i);
    if (!first) first = view;
  }
  gtk_main();
  return 0;
}
