// Settings the program hands to its web engine through the environment, and
// the launching of other programs without them.
#pragma once

#include <gtk/gtk.h>

namespace paperwick::shell {

// Before GTK starts: turns the JavaScript JIT off in the web process and
// GTK's OpenGL off in this one, for each variable the user has not set.
void set_engine_environment();

// Once the web context is made and before its first page loads: takes back
// what set_engine_environment() set only for the making of the context, so
// that the engine's own processes start with the environment they need.
void end_engine_setup();

// Opens `uri` with the user's default program for it. That program does not
// inherit the settings above. False, with `error` set, when nothing opened it.
bool open_uri(GtkWindow* parent, const char* uri, GError** error);

}  // namespace paperwick::shell
