// The window-shell operations a page may call on its own window, the
// monitors, the dialogs and the URL opener. Only the board ("main") and the
// note windows ("note-*") may call them. None moves, shows, hides or
// un-minimises a window: placing windows is the host's job alone.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "dispatcher.h"
#include "windows.h"

namespace paperwick::shell {

using Reply = std::function<void(Answer)>;
// An operation answers through `reply`, now or later (dialogs wait for the
// user). Argument errors are thrown as ArgumentError before anything is done.
using ShellOp = std::function<void(Windows&, AppWindow&, const Call&, Reply)>;

// One entry per operation, by name.
const std::map<std::string, ShellOp>& shell_operations();

// All monitors with their work areas, physical pixels.
Json monitors_json();

}  // namespace paperwick::shell
