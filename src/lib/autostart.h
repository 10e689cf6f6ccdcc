// Start at login, and the program's own command-line flags.
//
// Starting at login is an XDG autostart entry, com.paperwick.app.desktop in
// $XDG_CONFIG_HOME/autostart, that starts the program with --autostart. The
// entry exists only while the user wants it; removing it turns the start off.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "result.h"

namespace paperwick {

// Makes and opens a new note, in the running instance or in a new one.
inline constexpr const char* kNewNoteFlag = "--new-note";
// Started at login: the board comes up minimised.
inline constexpr const char* kAutostartFlag = "--autostart";

struct LaunchFlags {
  bool new_note = false;
  bool autostart = false;
};

// The flags among a command line's arguments (the first, the program path, is skipped).
LaunchFlags launch_flags(const std::vector<std::string>& argv);

// What a command line asks for before anything starts: run the program, or
// print the help or the version and end, or refuse an option it does not know.
struct CommandLine {
  enum class Action { Run, Help, Version, Refuse } action = Action::Run;
  // For Refuse: the line for standard error.
  std::string problem;
};
CommandLine read_command_line(const std::vector<std::string>& argv);

// The text `paperwick --help` prints, for the program started as `program`.
std::string help_text(const std::string& program);

// The entry's path: $XDG_CONFIG_HOME/autostart/com.paperwick.app.desktop, or
// ~/.config/autostart/... when that variable is unset, empty or relative.
Expected<std::filesystem::path> autostart_entry_path();

// The path the program was started by, as an absolute path that keeps the
// links it went through (so an entry naming it survives an upgrade that
// switches a link): `argv0` with a slash, made absolute against `cwd`; a bare
// name, looked up in `path_env` as the shell did; else `self_exe`.
std::string started_program_path(const std::string& argv0, const std::string& cwd,
                                 const std::string& path_env, const std::string& self_exe);

// The same for this process, from its working folder, PATH and /proc/self/exe.
std::string own_program_path(const std::string& argv0);

// `arg` as one argument of a desktop entry's Exec key, quoted and escaped as
// that key requires. Fails for text a desktop entry cannot hold (control
// characters, invalid UTF-8).
Expected<std::string> desktop_exec_argument(const std::string& arg);

// The autostart entry that starts `program` (an absolute path) with --autostart.
Expected<std::string> autostart_entry_text(const std::string& program);

// True when the entry exists and is not switched off inside (Hidden=true or
// X-GNOME-Autostart-enabled=false, as other tools write).
Expected<bool> autostart_enabled(const std::filesystem::path& entry);

// Writes the entry for `program` (through a temporary file and a rename,
// creating the folder) or removes it. Removing a missing entry succeeds.
Status set_autostart(const std::filesystem::path& entry, bool enabled, const std::string& program);

}  // namespace paperwick
