/*
 * Asks every page to save before the program quits. A flush round counts the web views and runs a
 * script in each one. It calls `done` once: when every script call has returned, with or without
 * an error, or when kFlushLimitMs has passed. A second signal during a round quits at once.
 */
#include "shutdown.h"

#include <glib-unix.h>

#include <csignal>
#include <memory>
#include <utility>

namespace paperwick::shell {

namespace {

// Runs in each page; the page's flush (if it has one) resolves once its saves
// are done.
constexpr const char* kFlushScript =
    "const host = window.__PAPERWICK_HOST__;"
    "if (host && typeof host.flush === 'function') await host.flush();"
    "return null;";

}  // namespace

// One flush: how many pages have yet to answer, and what runs after.
struct Shutdown::Round {
  // The Round is shared through heap-held shared_ptr copies, one held by the timer and one per
  // script call, so it lives until the last of them lets go.
  int waiting = 0;
  guint timeout = 0;
  // Keeps `done` from running twice, and makes answers that arrive after the timeout do nothing.
  bool finished = false;
  std::function<void()> done;

  void answer(const std::shared_ptr<Round>& self) {
    if (finished) return;
    if (--waiting <= 0) finish(self);
  }
  static void finish(const std::shared_ptr<Round>& self) {
    if (self->finished) return;
    self->finished = true;
    // Removing the timer runs its destroy notify, which deletes the timer's copy; `self` keeps the
    // round alive meanwhile. The timer callback zeroes `timeout` first, so finish never removes
    // the source that is firing.
    if (self->timeout) g_source_remove(self->timeout);
    self->timeout = 0;
    auto done = std::move(self->done);
    if (done) done();
  }
};

Shutdown::Shutdown(GtkApplication* app, Windows& windows) : app_(app), windows_(windows) {
  sigterm_ = g_unix_signal_add(SIGTERM, on_signal, this);
  sigint_ = g_unix_signal_add(SIGINT, on_signal, this);
  g_signal_connect(app_, "query-end", G_CALLBACK(on_query_end), this);
}

Shutdown::~Shutdown() {
  if (sigterm_) g_source_remove(sigterm_);
  if (sigint_) g_source_remove(sigint_);
  g_signal_handlers_disconnect_by_data(app_, this);
}

void Shutdown::flush(std::function<void()> done) {
  auto round = std::make_shared<Round>();
  round->done = std::move(done);
  std::vector<WebKitWebView*> views = windows_.views();
  round->waiting = static_cast<int>(views.size());
  // With no views, `done` runs at once, before flush returns.
  if (views.empty()) return Round::finish(round);
  // Held by the timer until it fires or is removed.
  auto* timer_ref = new std::shared_ptr<Round>(round);
  round->timeout = g_timeout_add_full(
      G_PRIORITY_DEFAULT, kFlushLimitMs,
      [](gpointer data) -> gboolean {
        auto& r = *static_cast<std::shared_ptr<Round>*>(data);
        r->timeout = 0;
        Round::finish(r);
        return G_SOURCE_REMOVE;
      },
      timer_ref, [](gpointer data) { delete static_cast<std::shared_ptr<Round>*>(data); });
  for (WebKitWebView* view : views) {
    webkit_web_view_call_async_javascript_function(
        view, kFlushScript, -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          // The unique_ptr frees this callback's copy however the call ended. The result and any
          // error are dropped, because every reply counts as an answer.
          std::unique_ptr<std::shared_ptr<Round>> r(static_cast<std::shared_ptr<Round>*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(source), result, &error);
          if (value) g_object_unref(value);
          if (error) g_error_free(error);
          (*r)->answer(*r);
        },
        new std::shared_ptr<Round>(round));
  }
}

gboolean Shutdown::on_signal(gpointer self) {
  auto* shutdown = static_cast<Shutdown*>(self);
  if (shutdown->quitting_) {
    // Asked again while saving: end now.
    g_application_quit(G_APPLICATION(shutdown->app_));
    // The source is kept, so a second signal reaches this handler and quits.
    return G_SOURCE_CONTINUE;
  }
  shutdown->quitting_ = true;
  GtkApplication* app = shutdown->app_;
  // Holds the app until the round's `done` has quit it.
  g_object_ref(app);
  shutdown->flush([app] {
    g_application_quit(G_APPLICATION(app));
    g_object_unref(app);
  });
  return G_SOURCE_CONTINUE;
}

void Shutdown::on_query_end(GtkApplication* app, gpointer self) {
  auto* shutdown = static_cast<Shutdown*>(self);
  // Keep the session from ending until the pages have saved.
  if (!shutdown->inhibit_)
    shutdown->inhibit_ =
        gtk_application_inhibit(app, nullptr, GTK_APPLICATION_INHIBIT_LOGOUT, "Saving notes");
  shutdown->flush([shutdown, app] {
    if (shutdown->inhibit_) gtk_application_uninhibit(app, shutdown->inhibit_);
    shutdown->inhibit_ = 0;
  });
}

}  // namespace paperwick::shell
