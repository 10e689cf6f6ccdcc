// What the pages and the host share besides the commands (which the command
// registry lists): the names of the events the host sends, and the window
// labels. The pages spell the same names in ui/shell/contract.ts; the contract
// test holds both sides equal.
#pragma once

#include <array>
#include <string_view>

namespace paperwick {

namespace event {
// After every note change: the saving window's source token ("" when none).
inline constexpr const char* kNotesChanged = "notes-changed";
// Right after every notes-changed: {"source": ..., "ids": [...]}, the ids of
// the notes that changed, so that a note window reloads only for its own note.
inline constexpr const char* kNotesChangedIds = "notes-changed-ids";
// Exchange files were queued for the board: the paths just queued.
inline constexpr const char* kAppOpenPath = "app-open-path";
// A sign-in listener's callback or its time-out.
inline constexpr const char* kAccountCallback = "hv-account-callback";
// To one window: it moved (its outer position) or was resized (its inner size).
inline constexpr const char* kWindowMoved = "window-moved";
inline constexpr const char* kWindowResized = "window-resized";
// To every window: how an update's download goes,
// {"rid": n, "event": "Started" | "Progress" | "Finished", "data": ...}.
inline constexpr const char* kUpdateProgress = "updater-progress";

inline constexpr std::array<std::string_view, 7> kAll = {
    kNotesChanged, kNotesChangedIds, kAppOpenPath,    kAccountCallback,
    kWindowMoved,  kWindowResized,   kUpdateProgress,
};
}  // namespace event

// The board window's label; a note window's is kNoteLabelPrefix and the id
// (see note_window_label).
inline constexpr std::string_view kBoardLabel = "main";
inline constexpr std::string_view kNoteLabelPrefix = "note-";

}  // namespace paperwick
