// What the board's About dialog says about the quick-capture shortcut, and,
// where the desktop offers the program no global shortcut but is GNOME, a
// custom keyboard shortcut in GNOME's own settings that runs
// `paperwick --new-note`.
#pragma once

#include <functional>
#include <string>

#include "dispatcher.h"
#include "hotkey.h"

namespace paperwick::shell {

// GNOME's list of custom keyboard shortcuts and the one entry of it the program owns.
inline constexpr const char* kGnomeMediaKeysSchema = "org.gnome.settings-daemon.plugins.media-keys";
inline constexpr const char* kGnomeCustomKeySchema =
    "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";
inline constexpr const char* kGnomeShortcutPath =
    "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/paperwick-new-note/";

// The command that makes a new note, for the program started as `program`.
std::string new_note_command(const std::string& program);

// Adds quick_capture_reach and set_gnome_shortcut, for the board.
void add_quick_capture_operations(Registry& registry, std::function<GlobalHotkey::Reach()> reach);

}  // namespace paperwick::shell
