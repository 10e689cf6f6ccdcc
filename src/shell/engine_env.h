// Settings the program hands to its web engine through the environment, and
// the launching of other programs without them.
#pragma once

#include <gtk/gtk.h>

namespace paperwick::shell {

// Before GTK starts: turns the JavaScript JIT off in the web process and
// GTK's OpenGL off in this one, for each variable the user has not set.
void set_engine_environment();

// Opens `uri` with the user's default program for it. That program does not
// inherit the settings above. False, with `error` set, when nothing opened it.
bool open_uri(GtkWindow* parent, const char* uri, GError** error);

}  // namespace paperwick::shell
