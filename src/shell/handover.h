// A later start that only asks for a new note hands it to the running
// program over the session bus straight away: "New note" costs a D-Bus call,
// not a second program starting. The `paperwick` command (launcher.cpp)
// makes that call before anything of the window shell or the web engine is
// even loaded, and starts the program itself only when it has to.
#pragma once

#include <string>
#include <vector>

namespace paperwick::shell {

// The name of the program's action that makes and opens a new note.
inline constexpr const char* kNewNoteAction = "new-note";

// True when a command line (the program path first) asks for a new note and
// nothing else, so that handing it over is all there is to do.
bool asks_only_new_note(const std::vector<std::string>& argv);

// Asks the program running in this session for a new note (its "new-note"
// action), passing on the desktop's startup token so the new window may take
// the focus. False when no program runs here (or it did not answer): this
// process then starts the program itself.
bool hand_new_note_to_running_instance();

}  // namespace paperwick::shell
