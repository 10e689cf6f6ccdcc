// A later start that only asks for a new note hands it to the running
// program over the session bus straight away, before anything of the window
// shell or the web engine is set up: "New note" costs a D-Bus call, not a
// second program starting.
#pragma once

namespace paperwick::shell {

// The name of the program's action that makes and opens a new note.
inline constexpr const char* kNewNoteAction = "new-note";

// Asks the program running in this session for a new note (its "new-note"
// action), passing on the desktop's startup token so the new window may take
// the focus. False when no program runs here (or it did not answer): this
// process then starts the program itself.
bool hand_new_note_to_running_instance();

}  // namespace paperwick::shell
