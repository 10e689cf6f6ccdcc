// Ending without losing edits. When the process is told to end (SIGTERM,
// SIGINT) or the desktop session is ending, every window's page is first
// asked to save what it still holds (an autosave that has not run yet), and
// the program waits for those saves, for a short time at most, before it
// quits.
#pragma once

#include <gtk/gtk.h>

#include <functional>

#include "windows.h"

namespace paperwick::shell {

// How long the pages get to save before the program quits anyway.
inline constexpr guint kFlushLimitMs = 2000;

class Shutdown {
 public:
  Shutdown(GtkApplication* app, Windows& windows);
  ~Shutdown();
  Shutdown(const Shutdown&) = delete;
  Shutdown& operator=(const Shutdown&) = delete;

  // Asks every page to save, then calls `done` once all have answered or
  // the time limit has passed, whichever comes first.
  void flush(std::function<void()> done);

 private:
  struct Round;
  static gboolean on_signal(gpointer self);
  static void on_query_end(GtkApplication*, gpointer self);

  GtkApplication* app_;
  Windows& windows_;
  guint sigterm_ = 0;
  guint sigint_ = 0;
  bool quitting_ = false;
  guint inhibit_ = 0;
};

}  // namespace paperwick::shell
