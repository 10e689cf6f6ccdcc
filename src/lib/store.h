// The note store ("notes.json") and the layout store ("layout.json"), both
// guarded by the one Store lock. Nothing of either file is kept in memory:
// every operation reads the file again under the lock and replaces it whole
// through a temporary sibling and a rename.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "contract.h"
#include "data_files.h"
#include "interfaces.h"
#include "result.h"

namespace paperwick {

inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";
inline constexpr const char* kNoteHasNoId = "note has no id";
inline constexpr const char* kNotesFile = "notes.json";
inline constexpr const char* kLayoutFile = "layout.json";
inline constexpr const char* kNotesChanged = event::kNotesChanged;
inline constexpr const char* kNotesChangedIds = event::kNotesChangedIds;
inline constexpr const char* kNotesNotArray = "notes is not an array";

// The id of a stored element: its member "id" when it is an object whose "id"
// is a string; nothing otherwise.
const std::string* note_id(const Json& element);

class Store {
 public:
  explicit Store(RenameFn rename = system_rename);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The "notes" array as stored.
  Expected<Json> list_notes();
  // The same array as JSON text. A file in written form is answered from its
  // own text, without building the notes as values and writing them again.
  Expected<std::string> list_notes_text();
  // Calls `visit` for every stored element in order, under the lock: with the
  // element's text when the file is in written form (`value` is then null),
  // otherwise with the element as a value (`text` is then empty). Fails as
  // list_notes does.
  using NoteVisitor = std::function<void(std::string_view text, const Json* value)>;
  Status visit_notes(const NoteVisitor& visit);
  // Replaces the first stored note with the same id in place, or appends the
  // note. Sends notes-changed with `source` ("" when none) after the lock is
  // released. Quick capture calls this directly.
  Status upsert_note(const Json& note, const std::optional<std::string>& source, EventSink& events);
  // Saves every note of the array `notes` in order, exactly as that many
  // upsert_note calls would, under one lock with one read, one rewrite and
  // one notice. Refuses as a whole, file untouched and no notice, when any
  // note would be refused.
  Status upsert_notes(const Json& notes, const std::optional<std::string>& source,
                      EventSink& events);
  // The stored note with this id (the first one) as JSON text; "null" when
  // there is none.
  Expected<std::string> get_note_text(const std::string& id);
  // Removes every element with this id, drops its layout entry, destroys the
  // window "note-<id>" and sends notes-changed with "".
  Status delete_note(const std::string& id, EventSink& events, WindowRegistry& windows);

  // The layout object, {} when nothing usable is stored.
  Expected<Json> get_layout();
  // Stores `entry` under `id` as it is, replacing any earlier entry whole.
  Status set_layout_entry(const std::string& id, Json entry);

  // True once an operation failed abnormally while holding the lock.
  bool broken() const;

 private:
  // One element of the "notes" array as worked on by a save or a delete.
  struct StoredNote {
    std::optional<std::string> id;
    // Elements that come from a file already in written form are kept as
    // their text (offset and length in NoteList::text) and copied back
    // unchanged; the others are held as values.
    std::size_t offset = 0;
    std::size_t length = 0;
    bool as_text = false;
    Json value;
  };
  struct NoteList {
    FileText file;  // the file as read
    std::vector<StoredNote> items;
    // The file parsed but did not have the document shape; a copy of it is
    // kept before it is replaced.
    bool misshapen = false;
  };

  // Runs `body` with the lock held, unless the lock is broken. An exception
  // escaping `body` breaks the lock and goes on to the caller.
  template <class Body>
  auto locked(Body&& body) -> decltype(body());

  static bool split_written_document(std::string_view text, std::vector<StoredNote>& items);
  Expected<NoteList> load_notes();
  Status write_notes(const NoteList& list);
  // The "notes" array as values, for listing.
  Expected<Json> load_note_values();
  Json load_layout();
  Status write_layout(const Json& layout);

  mutable std::mutex mutex_;
  bool broken_ = false;
  RenameFn rename_;
};

// Copies a data file that is about to be replaced next to it as
// "<name>.bak-<UTC time>", never overwriting an existing file.
Status keep_backup_copy(const std::filesystem::path& target, std::string_view text);

}  // namespace paperwick
