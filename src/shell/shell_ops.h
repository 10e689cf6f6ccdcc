// The window-shell operations a page may call on its own window, the
// monitors, the dialogs and the URL opener. Only the board ("main") and the
// note windows ("note-*") may call them. None moves, hides or un-minimises a
// page's own window: placing windows is the host's job alone. The one that
// shows a window, show_board, brings up the board, which the host makes.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "dispatcher.h"
#include "windows.h"

namespace paperwick::shell {

// An operation answers through `reply`, now or later (dialogs wait for the
// user). Argument errors are thrown as ArgumentError before anything is done.
using ShellOp = std::function<void(Windows&, AppWindow&, const Call&, Reply)>;

// Adds every window operation to `registry`, each for the board and the note
// windows only, run on the calling window.
void add_window_operations(Registry& registry);

// All monitors with their work areas, physical pixels.
Json monitors_json();

}  // namespace paperwick::shell
